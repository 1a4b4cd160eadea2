// Packets that our TURN server relays to us (the XOR-PEER-ADDRESS and DATA of a Data
// indication) through the relayed-packet handling, with one known peer and a pending prime.
// Input: byte 0 picks the form (raw; sealed by the peer; sealed as our own prime; a whole
// datagram from the TURN server through the engine's dispatch), byte 1 the
// peer's announced step and whether it sends PRED reports, bytes 2-7 the source address and
// port, the rest the packet or its payload. Several packets are handled in a row (separated
// by 0xff 0x00) so duplicates, waits and exact ports meet each other.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/hole_punch.hpp"
#include "engine/packet_threads.hpp"
#include "engine/stun_steps.hpp"

using namespace tovmira;

namespace {

constexpr uint32_t OUR_ID = 0x01020304;
constexpr uint32_t PEER_ID = 0x0badf00d;

Key32 peer_key() {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0x40 + i);
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  EngineState st;
  st.stun_rx = make_channel<StunDatagram>(4);
  auto sock = UdpSocket::bind(Ipv4{0x7f000001}, 0);
  if (!sock) return 0;
  const Endpoint turn{Ipv4{0xcb007101}, 3478};
  st.engine_shared = std::make_shared<EngineShared>(std::move(*sock), Key32{}, OUR_ID, turn, st.stun_rx,
                                                    std::make_shared<std::atomic<bool>>(false));
  st.net_status = std::make_shared<SharedStatus>();
  std::size_t sent = 0;
  st.probe_sink = [&sent](std::span<const uint8_t> p, const Endpoint&, uint32_t) { sent += p.size(); };
  st.public_addr = Endpoint{Ipv4{0xc6336407}, 40000};
  st.nat_step = 1;
  st.prime_pending = PrimePending{0, PEER_ID};
  PeerInfo info;
  info.name = "far";
  info.relay = Endpoint{Ipv4{0xcb007132}, 49160};
  const int8_t step = int8_t(data[1]);
  if (step % 17 != 0) info.nat_step = step % 17;
  info.sends_pred = (data[1] & 0x80) != 0;
  auto peer = std::make_shared<Peer>(PEER_ID, DeviceId{}, SessionId{}, peer_key(), info, 0, 0);
  st.engine_shared->peers.peers[PEER_ID] = peer;
  std::atomic<uint64_t> peer_seq{0};

  const uint8_t form = data[0] % 4;
  Endpoint source{Ipv4{uint32_t(data[2]) << 24 | uint32_t(data[3]) << 16 | uint32_t(data[4]) << 8 | data[5]},
                  uint16_t(data[6] << 8 | data[7])};
  std::span<const uint8_t> rest(data + 8, size - 8);
  uint64_t now = 100;
  while (true) {
    std::size_t cut = rest.size();
    for (std::size_t i = 0; i + 1 < rest.size(); ++i)
      if (rest[i] == 0xff && rest[i + 1] == 0x00) {
        cut = i;
        break;
      }
    std::span<const uint8_t> one = rest.first(cut);
    if (form == 0) {
      handle_relayed_packet(st, source, one, now);
    } else if (form == 3) {
      dispatch_stun_datagram(st, StunDatagram{turn, Bytes(one.begin(), one.end())}, EngineClock::now());
    } else if (one.size() <= 1024) {
      std::vector<uint8_t> buf(one.size() + SEAL_OVERHEAD);
      std::copy(one.begin(), one.end(), buf.begin() + PAYLOAD_OFFSET);
      const std::size_t len = form == 1 ? seal_packet_with(peer_key(), PEER_ID, peer_seq, PacketType::Probe, buf,
                                                           one.size())
                                        : seal_packet(*st.engine_shared, PacketType::Probe, buf, one.size());
      handle_relayed_packet(st, source, std::span<const uint8_t>(buf.data() + PACKET_RESERVE, len - PACKET_RESERVE),
                            now);
    }
    expire_pred_waits(st, now);
    now += 700;
    source.port = uint16_t(source.port + 1);
    if (cut + 2 > rest.size()) break;
    rest = rest.subspan(cut + 2);
  }
  return sent == SIZE_MAX;
}
