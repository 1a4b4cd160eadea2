#include "engine/peer_packet.hpp"

#include <algorithm>

namespace tovmira {

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
uint16_t get_u16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get_u32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

bool is_peer_packet_type(uint8_t type) { return type >= 0xD1 && type <= 0xD3; }

namespace {
Nonce12 nonce_of(const uint8_t* seq_bytes) {
  Nonce12 n{};
  std::copy_n(seq_bytes, 8, n.begin() + 4);
  return n;
}
}  // namespace

std::size_t seal_packet_with(const Key32& key, uint32_t sender, std::atomic<uint64_t>& tx_seq,
                             PacketType type, std::span<uint8_t> buf, std::size_t payload_len) {
  return seal_packet_as(key, sender, tx_seq.fetch_add(1, std::memory_order_relaxed) + 1, type, buf, payload_len);
}

std::size_t seal_packet_as(const Key32& key, uint32_t sender, uint64_t seq, PacketType type, std::span<uint8_t> buf,
                           std::size_t payload_len) {
  uint8_t* h = buf.data() + PACKET_RESERVE;
  h[0] = uint8_t(type);
  put_u32(h + 1, sender);
  put_u64(h + 5, seq);
  std::span<uint8_t> payload = buf.subspan(PAYLOAD_OFFSET, payload_len);
  Tag16 tag = aead_seal_inplace(key, nonce_of(h + 5), ByteView(h, PACKET_HEADER), payload);
  std::copy(tag.begin(), tag.end(), buf.data() + PAYLOAD_OFFSET + payload_len);
  return payload_len + SEAL_OVERHEAD;
}

bool open_packet_inplace(const Key32& key, std::span<uint8_t> packet) {
  if (packet.size() < PACKET_MIN) return false;
  const std::size_t n = packet.size() - PACKET_MIN;
  return aead_open_inplace(key, nonce_of(packet.data() + 5), ByteView(packet.data(), PACKET_HEADER),
                           packet.subspan(PACKET_HEADER, n), packet.data() + PACKET_HEADER + n);
}

std::optional<Bytes> open_sealed_packet(const Key32& key, ByteView packet) {
  if (packet.size() < PACKET_MIN) return std::nullopt;
  Bytes copy(packet.begin(), packet.end());
  if (!open_packet_inplace(key, copy)) return std::nullopt;
  return Bytes(copy.begin() + PACKET_HEADER, copy.end() - PACKET_TAG);
}

uint32_t packet_sender(ByteView packet) { return get_u32(packet.data() + 1); }
uint64_t packet_seq(ByteView packet) { return get_u64(packet.data() + 5); }

void write_channel_header(std::span<uint8_t> buf, uint16_t channel, std::size_t total) {
  put_u16(buf.data(), channel);
  put_u16(buf.data() + 2, uint16_t(total - PACKET_RESERVE));
}

DatagramKind classify_datagram(uint8_t first, bool from_turn_server) {
  // ChannelData numbers are 0x4000-0x7FFF; from anyone else such a byte is a peer packet
  // (which then fails the type check). 0 and 1 are the two top bits of every STUN message.
  if (from_turn_server && first >= 0x40 && first <= 0x7F) return DatagramKind::ChannelData;
  if (first > 1) return DatagramKind::Peer;
  return DatagramKind::Stun;
}

std::optional<ChannelPayload> parse_channel_data(std::span<uint8_t> datagram) {
  if (datagram.size() < 4) return std::nullopt;
  const std::size_t inner = get_u16(datagram.data() + 2);
  if (inner + 4 > datagram.size()) return std::nullopt;
  return ChannelPayload{get_u16(datagram.data()), datagram.subspan(4, inner)};
}

}  // namespace tovmira
