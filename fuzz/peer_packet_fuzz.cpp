// Arbitrary datagrams through the UDP receiver's classification and handle_peer_packet, with
// one known peer. The first input byte picks the form: raw bytes as received, or the rest
// sealed as an authentic packet of the known peer (type and sequence from the input), so the
// paths behind the tag check (MAC learning, frame delivery, probe answers, the replay window)
// see arbitrary content too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/packet_threads.hpp"

using namespace tovmira;

namespace {

class NullWriter : public FrameWriter {
 public:
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    bytes += frame.size();
    return {};
  }
  std::size_t bytes = 0;
};

constexpr uint32_t PEER_ID = 0x0badf00d;

Key32 peer_key() {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x40 + i);
  return k;
}

struct World {
  std::shared_ptr<EngineShared> shared;
  Endpoint source{Ipv4{0x7f000001}, 9};  // discard port: probe replies go nowhere
  Endpoint turn{Ipv4{0x7f000001}, 3478};
  NullWriter tap;
  World() {
    auto sock = UdpSocket::bind(Ipv4{0x7f000001}, 0);
    if (!sock) __builtin_trap();
    Key32 own{};
    own.fill(7);
    shared = std::make_shared<EngineShared>(std::move(*sock), own, 0x12345678, turn,
                                            make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY),
                                            std::make_shared<std::atomic<bool>>(false));
    PeerInfo info;
    info.name = "fuzz";
    info.candidates.push_back(source);
    auto peer = std::make_shared<Peer>(PEER_ID, DeviceId{0x0b, 0xad, 0xf0, 0x0d}, SessionId{}, peer_key(),
                                       std::move(info), 0, 0);
    shared->peers.peers[PEER_ID] = peer;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static World w;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  std::vector<uint8_t> buf;
  if (mode & 1) {
    // Authentic: [type selector][seq 8 bytes][payload...]
    if (size < 9) return 0;
    static const PacketType types[] = {PacketType::Frame, PacketType::Probe, PacketType::ProbeReply};
    PacketType type = types[data[0] % 3];
    std::atomic<uint64_t> seq{get_u64(data + 1)};
    std::size_t n = std::min<std::size_t>(size - 9, MAX_FRAME);
    buf.assign(n + SEAL_OVERHEAD, 0);
    std::copy_n(data + 9, n, buf.begin() + PAYLOAD_OFFSET);
    std::size_t len = seal_packet_with(peer_key(), PEER_ID, seq, type, buf, n);
    if (mode & 2) {
      // Relayed: the ChannelData header is already room in front of the packet.
      write_channel_header(buf, 0x4000 | (mode >> 2), len);
      auto inner = parse_channel_data(buf);
      if (inner) handle_peer_packet(*w.shared, w.tap, inner->packet, w.turn, true, inner->channel);
    } else {
      std::span<uint8_t> pkt(buf.data() + PACKET_RESERVE, len - PACKET_RESERVE);
      handle_peer_packet(*w.shared, w.tap, pkt, w.source, false, 0);
    }
    // However many source addresses it makes up, one peer owns at most its share of the table.
    if (w.shared->macs.macs.size() > MACS_PER_PEER) __builtin_trap();
    return 0;
  }
  buf.assign(data, data + size);
  if (buf.empty()) return 0;
  const bool from_turn = mode & 2;
  const Endpoint& from = from_turn ? w.turn : w.source;
  switch (classify_datagram(buf[0], from_turn)) {
    case DatagramKind::ChannelData:
      if (auto inner = parse_channel_data(buf)) handle_peer_packet(*w.shared, w.tap, inner->packet, from, true, inner->channel);
      break;
    case DatagramKind::Peer: handle_peer_packet(*w.shared, w.tap, buf, from, false, 0); break;
    case DatagramKind::Stun: break;
  }
  return 0;
}
