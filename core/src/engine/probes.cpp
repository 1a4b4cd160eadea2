// Probes to one peer. A probe that arrives makes the peer's packet handler confirm the path
// it came on, and the reply gives us the round-trip time and confirms the path back.
//
//   mode | live direct path | private candidates, open addresses | public candidates | relay
//   0    | yes, nothing else | only without a live path         | no                | only without
//   1    | yes               | yes                                | no                | yes
//   2    | yes               | yes                                | round TTL         | yes
//   3    | yes               | yes                                | normal TTL        | yes
#include "engine/probes.hpp"

#include <array>

#include "engine/engine_loop.hpp"
#include "engine/hole_punch.hpp"
#include "engine/packet_threads.hpp"

namespace tovmira {

void send_probes_to_peer(EngineState& state, const std::shared_ptr<Peer>& peer, int mode, uint32_t ttl) {
  EngineShared& shared = *state.engine_shared;
  std::array<uint8_t, PROBE_BUFFER> buf{};
  const uint64_t now = shared.now_ms();
  put_u64(buf.data() + PAYLOAD_OFFSET, now);
  const std::size_t len = seal_packet(shared, PacketType::Probe, buf, 8);
  const std::span<const uint8_t> packet(buf.data() + PACKET_RESERVE, len - PACKET_RESERVE);
  auto send = [&](const Endpoint& to) { send_probe_datagram(state, packet, to); };

  bool live = false;
  std::optional<Endpoint> direct;
  std::optional<uint16_t> relay_channel;
  {
    std::lock_guard lock(peer->link_mu);
    live = direct_path_live(peer->link, now);
    direct = peer->link.direct;
    relay_channel = peer->link.relay_channel;
  }
  if (live) {
    send(*direct);
    if (mode == 0) return;
  }

  PeerInfo info = peer_info_clone(*peer);
  const bool use_open = peer_knows_our_endpoints(state.public_addr, turn_mapped(state), shared.peer_id, *peer) &&
                        !(!live && peer_needs_prime(state.nat_step, info));
  for (const auto& c : info.candidates)
    if (is_private_ipv4(c.ip)) send(c);
  if (use_open)
    for (const auto& o : info.open_addresses) send(o);

  if (mode == 2 || mode == 3) {
    // The round TTL rides on each datagram: frames that other threads send meanwhile keep
    // the socket's own, and there is nothing to restore.
    const bool low_ttl = mode == 2 && ttl != state.default_ttl && !state.open_addr;
    for (const auto& c : info.candidates)
      if (!is_private_ipv4(c.ip)) send_probe_datagram(state, packet, c, low_ttl ? ttl : 0);
  }

  if (auto turn = shared.turn_server(); relay_channel && turn) {
    write_channel_header(buf, *relay_channel, len);
    send_probe_datagram(state, std::span<const uint8_t>(buf.data(), len), *turn);
  }
}

std::array<uint8_t, ARP_FRAME_SIZE> arp_announcement(const MacAddress& mac, Ipv4 ip) {
  std::array<uint8_t, ARP_FRAME_SIZE> f{};
  std::fill_n(f.begin(), 6, uint8_t{0xff});
  std::copy(mac.begin(), mac.end(), f.begin() + 6);
  const uint8_t head[] = {0x08, 0x06,  // ARP
                          0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};  // Ethernet, IPv4, request
  std::copy(std::begin(head), std::end(head), f.begin() + 12);
  const uint8_t addr[] = {uint8_t(ip.value >> 24), uint8_t(ip.value >> 16), uint8_t(ip.value >> 8), uint8_t(ip.value)};
  std::copy(mac.begin(), mac.end(), f.begin() + 22);
  std::copy(std::begin(addr), std::end(addr), f.begin() + 28);
  std::copy(std::begin(addr), std::end(addr), f.begin() + 38);  // target MAC stays zero
  return f;
}

bool announce_address_to_peer(EngineState& state, const std::shared_ptr<Peer>& peer) {
  EngineShared& shared = *state.engine_shared;
  const uint64_t now = shared.now_ms();
  std::optional<Endpoint> direct;
  std::optional<uint16_t> relay_channel;
  {
    std::lock_guard lock(peer->link_mu);
    if (direct_path_live(peer->link, now)) direct = peer->link.direct;
    relay_channel = peer->link.relay_channel;
  }
  const auto turn_server = shared.turn_server();
  if (!direct && !(relay_channel && turn_server)) return false;
  std::array<uint8_t, PAYLOAD_OFFSET + ARP_FRAME_SIZE + PACKET_TAG> buf{};
  const auto frame = arp_announcement(state.adapter_mac, state.address.ip);
  std::copy(frame.begin(), frame.end(), buf.begin() + PAYLOAD_OFFSET);
  const std::size_t len = seal_packet(shared, PacketType::Frame, buf, frame.size());
  if (direct) {
    send_probe_datagram(state, std::span<const uint8_t>(buf.data() + PACKET_RESERVE, len - PACKET_RESERVE), *direct);
  } else {
    write_channel_header(buf, *relay_channel, len);
    send_probe_datagram(state, std::span<const uint8_t>(buf.data(), len), *turn_server);
  }
  return true;
}

}  // namespace tovmira
