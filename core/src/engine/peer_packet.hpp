// The sealed datagram between devices, its replay window check and the framing that the
// relay path needs.
//
// PeerPacket (big-endian):
//
//   0      1          5            13            13+n     29+n
//   +------+----------+------------+-------------+--------+
//   | type | sender   | seq (u64)  | ciphertext  | tag 16 |
//   +------+----------+------------+-------------+--------+
//   |<------- header, also the AD ->|
//
// nonce = 00 00 00 00 | seq bytes as in the header. Every packet is built in a buffer whose
// first 4 bytes stay free, so a ChannelData header (channel u16, length u16) can be written in
// front of it without moving the packet: direct sends go out from offset 4, relayed ones from 0.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "foundations/crypto.hpp"

namespace tovmira {

enum class PacketType : uint8_t { Frame = 0xD1, Probe = 0xD2, ProbeReply = 0xD3 };

inline constexpr std::size_t PACKET_RESERVE = 4;      // room for the ChannelData header
inline constexpr std::size_t PACKET_HEADER = 13;      // type, sender, seq
inline constexpr std::size_t PACKET_TAG = 16;
inline constexpr std::size_t PACKET_MIN = PACKET_HEADER + PACKET_TAG;            // 29
inline constexpr std::size_t PAYLOAD_OFFSET = PACKET_RESERVE + PACKET_HEADER;    // 17
inline constexpr std::size_t SEAL_OVERHEAD = PACKET_RESERVE + PACKET_MIN;        // 33
inline constexpr std::size_t PACKET_BUFFER = 65536;
inline constexpr std::size_t MAX_FRAME = PACKET_BUFFER - PAYLOAD_OFFSET - PACKET_TAG;  // 65503
inline constexpr std::size_t PROBE_BUFFER = PAYLOAD_OFFSET + 8 + PACKET_TAG;     // 41
inline constexpr std::size_t ETH_HEADER = 14;

bool is_peer_packet_type(uint8_t type);

// Seals buf[17 .. 17+payload_len) in place under `key` with the next counter value; writes the
// header at 4..16 and the tag behind the payload. Returns payload_len + 33, the length of the
// whole buffer including the reserved bytes. Needs buf.size() >= payload_len + 33.
std::size_t seal_packet_with(const Key32& key, uint32_t sender, std::atomic<uint64_t>& tx_seq,
                             PacketType type, std::span<uint8_t> buf, std::size_t payload_len);
// As seal_packet_with, with a sequence number the caller took from the counter.
std::size_t seal_packet_as(const Key32& key, uint32_t sender, uint64_t seq, PacketType type, std::span<uint8_t> buf,
                           std::size_t payload_len);

// Checks the tag of a packet that starts at its type byte (at least 29 bytes) and decrypts the
// payload in place; false leaves the bytes untouched.
bool open_packet_inplace(const Key32& key, std::span<uint8_t> packet);

// The copying form for the engine: the decrypted payload, none when the tag differs.
std::optional<Bytes> open_sealed_packet(const Key32& key, ByteView packet);

uint32_t packet_sender(ByteView packet);  // bytes 1-4; caller checks the length
uint64_t packet_seq(ByteView packet);     // bytes 5-12

// Writes the ChannelData header for a buffer that holds a packet at offset 4 and is `total`
// bytes long in all: channel, then total - 4.
void write_channel_header(std::span<uint8_t> buf, uint16_t channel, std::size_t total);

// What the UDP receiver does with a datagram, by its first byte and whether it came from our
// TURN server.
enum class DatagramKind { ChannelData, Peer, Stun };
DatagramKind classify_datagram(uint8_t first, bool from_turn_server);

// A ChannelData message: the inner packet, none when shorter than its header or when the
// announced length runs past the datagram. Trailing padding is ignored.
struct ChannelPayload {
  uint16_t channel;
  std::span<uint8_t> packet;
};
std::optional<ChannelPayload> parse_channel_data(std::span<uint8_t> datagram);

inline constexpr uint64_t LIVE_DIRECT_MS = 6000;  // a direct path heard from this recently is used
inline constexpr uint64_t KEEP_DIRECT_MS = 3000;  // a newer path gives way to another source after

void put_u16(uint8_t* p, uint16_t v);
void put_u32(uint8_t* p, uint32_t v);
void put_u64(uint8_t* p, uint64_t v);
uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);

}  // namespace tovmira
