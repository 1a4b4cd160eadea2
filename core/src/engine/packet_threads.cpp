// The two packet threads.
//
// Outbound (TAP reader), one 64 KiB buffer for the thread's life:
//   adapter read -> buf[17..]            the frame lands where its payload will be sealed
//   choose targets                       peers read lock, MAC table read lock inside it, both
//                                        released before anything else; the targets are kept
//                                        in a reused list of references
//   seal once, in place                  header at buf[4..16], tag behind the frame; one
//                                        sequence number for every target
//   per target                           peer link lock only to copy the path, then unlocked:
//                                        live direct path -> send buf[4..L)
//                                        else relay channel -> ChannelData header in buf[0..3],
//                                        send buf[0..L) to the TURN server
// Inbound (UDP receiver), one 64 KiB buffer:
//   receive -> buf[4..]
//   classify by the first byte           0/1 STUN or TURN -> copied to the engine (bounded
//                                        channel, dropped when full); 0x40-0x7F from our TURN
//                                        server -> ChannelData, the packet behind its header;
//                                        anything else -> a peer packet
//   find the sender                      peers read lock (find_peer), released
//   open in place                        no lock; the tag is checked before anything changes
//   replay window                        the peer's replay lock, alone
//   path choice                          the peer's info lock (LAN candidates) released, then
//                                        its link lock; never both at once
//   frame -> MAC table, adapter write    MAC read lock, write lock only for a new owner
//   probe -> reply sealed in a 41-byte stack buffer and sent
// Nothing is allocated per frame and no lock is held while sealing or sending.
#include "engine/packet_threads.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <vector>

#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t PROBE_PAYLOAD = 8;

bool is_unicast(const uint8_t* mac) { return (mac[0] & 1) == 0; }

MacAddress mac_at(const uint8_t* p) {
  MacAddress m;
  std::copy_n(p, 6, m.begin());
  return m;
}

// A LAN address of the peer: private, and one of the candidates it announced.
bool is_lan_candidate(const Peer& peer, const Endpoint& source) {
  if (!is_private_ipv4(source.ip)) return false;
  std::lock_guard lock(peer.info_mu);
  for (const auto& c : peer.info.candidates)
    if (c == source) return true;
  return false;
}

void learn_mac(EngineShared& shared, const uint8_t* src_mac, uint32_t sender) {
  if (!is_unicast(src_mac)) return;
  MacAddress mac = mac_at(src_mac);
  {
    std::shared_lock lock(shared.macs.mu);
    auto it = shared.macs.macs.find(mac);
    if (it != shared.macs.macs.end() && it->second == sender) return;
  }
  std::unique_lock lock(shared.macs.mu);
  shared.macs.macs[mac] = sender;
}

void deliver_frame(EngineShared& shared, FrameWriter& adapter, std::span<uint8_t> payload, uint32_t sender) {
  if (payload.size() < ETH_HEADER) return;
  learn_mac(shared, payload.data() + 6, sender);
  (void)adapter.write_frame(payload);  // a lost frame is the sender's retry to make
}

void set_rtt(Peer& peer, std::span<const uint8_t> payload, uint64_t now) {
  uint64_t stamp = get_u64(payload.data());
  peer.rtt_ms.store(uint32_t(elapsed_ms(now, stamp)), std::memory_order_relaxed);
}

// Answers a probe with a reply that carries its first 8 payload bytes.
void answer_probe(EngineShared& shared, std::span<const uint8_t> payload, const Endpoint& to,
                  std::optional<uint16_t> relay_channel, bool via_relay) {
  if (payload.size() < PROBE_PAYLOAD) return;
  std::array<uint8_t, PROBE_BUFFER> buf{};
  std::copy_n(payload.data(), PROBE_PAYLOAD, buf.begin() + PAYLOAD_OFFSET);
  std::size_t len = seal_packet(shared, PacketType::ProbeReply, buf, PROBE_PAYLOAD);
  if (via_relay) {
    if (relay_channel && shared.turn_server) send_channel_data(shared, buf, len, *relay_channel, *shared.turn_server);
    return;
  }
  (void)shared.socket.send_to(std::span<const uint8_t>(buf.data() + PACKET_RESERVE, len - PACKET_RESERVE), to);
}

}  // namespace

std::size_t seal_packet(EngineShared& shared, PacketType type, std::span<uint8_t> buf, std::size_t payload_len) {
  return seal_packet_with(shared.send_key, shared.peer_id, shared.tx_seq, type, buf, payload_len);
}

void send_channel_data(const EngineShared& shared, std::span<uint8_t> buf, std::size_t len, uint16_t channel,
                       const Endpoint& server) {
  write_channel_header(buf, channel, len);
  (void)shared.socket.send_to(std::span<const uint8_t>(buf.data(), len), server);
}

bool direct_path_live(const LinkState& link, uint64_t now_ms) {
  return link.direct && elapsed_ms(now_ms, link.last_direct_ms) < LIVE_DIRECT_MS;
}

PathChoice choose_direct_path(LinkState& link, const Endpoint& source, uint64_t now_ms, bool lan_candidate) {
  PathChoice out;
  if (!link.direct) {
    out.switched = true;
  } else if (*link.direct != source) {
    out.switched = elapsed_ms(now_ms, link.last_direct_ms) > KEEP_DIRECT_MS || (lan_candidate && !link.lan);
  }
  if (out.switched) {
    link.direct = source;
    link.lan = lan_candidate;
  }
  if (link.direct == source) {
    link.last_direct_ms = now_ms;
    out.from_direct = true;
  }
  return out;
}

void handle_peer_packet(EngineShared& shared, FrameWriter& adapter, std::span<uint8_t> packet,
                        const Endpoint& source, bool via_relay, uint16_t channel) {
  if (packet.size() < PACKET_MIN || !is_peer_packet_type(packet[0])) return;
  const auto type = PacketType(packet[0]);
  const uint32_t sender = packet_sender(packet);
  auto peer = find_peer(shared, sender);
  if (!peer) return;
  if (!open_packet_inplace(peer->key, packet)) return;
  {
    std::lock_guard lock(peer->replay_mu);
    if (!replay_accept(peer->replay, packet_seq(packet))) return;
  }
  const uint64_t now = shared.now_ms();
  peer->last_rx_ms.store(now, std::memory_order_relaxed);
  peer->rx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
  std::span<uint8_t> payload = packet.subspan(PACKET_HEADER, packet.size() - PACKET_MIN);

  if (via_relay) {
    bool direct_live = false;
    std::optional<uint16_t> relay_channel;
    {
      std::lock_guard lock(peer->link_mu);
      direct_live = direct_path_live(peer->link, now);
      if (!peer->link.relay_channel) peer->link.relay_channel = channel;
      relay_channel = peer->link.relay_channel;
    }
    switch (type) {
      case PacketType::Frame: deliver_frame(shared, adapter, payload, sender); break;
      case PacketType::Probe: answer_probe(shared, payload, source, relay_channel, true); break;
      case PacketType::ProbeReply:
        if (payload.size() >= PROBE_PAYLOAD && !direct_live) set_rtt(*peer, payload, now);
        break;
    }
    return;
  }

  const bool lan = is_lan_candidate(*peer, source);
  PathChoice choice;
  {
    std::lock_guard lock(peer->link_mu);
    choice = choose_direct_path(peer->link, source, now, lan);
  }
  if (choice.switched) {
    std::string name;
    {
      std::lock_guard lock(peer->info_mu);
      name = peer->info.name;
    }
    log_line(strf("peer {}: direct path {}{}", name, to_string(source), lan ? " (LAN)" : ""));
  }
  switch (type) {
    case PacketType::Frame: deliver_frame(shared, adapter, payload, sender); break;
    case PacketType::Probe: answer_probe(shared, payload, source, std::nullopt, false); break;
    case PacketType::ProbeReply:
      if (payload.size() >= PROBE_PAYLOAD && choice.from_direct) set_rtt(*peer, payload, now);
      break;
  }
}

void tap_reader_thread_main(std::shared_ptr<EngineShared> shared, std::unique_ptr<FrameReader> adapter) {
  std::vector<uint8_t> buf(PACKET_BUFFER, 0);
  std::vector<std::shared_ptr<Peer>> targets;
  targets.reserve(16);
  int errors = 0;
  while (!shared->stopping()) {
    auto got = adapter->read_frame(std::span<uint8_t>(buf.data() + PAYLOAD_OFFSET, MAX_FRAME), 300ms);
    if (!got) {
      if (errors == 0) log_line(strf("tap read: {}", got.error()));
      ++errors;
      if (errors == TAP_FAILS_BEFORE_RESTART) {
        log_line(strf("virtual adapter stopped working ({}); reconnecting to reopen it", got.error()));
        shared->adapter_failed.store(true);
      }
      std::this_thread::sleep_for(errors >= TAP_FAILS_BEFORE_RESTART ? 500ms : 100ms);
      continue;
    }
    errors = 0;
    const std::size_t n = *got;
    if (n < ETH_HEADER) continue;
    const uint8_t* frame = buf.data() + PAYLOAD_OFFSET;

    targets.clear();
    {
      std::shared_lock lock(shared->peers.mu);
      if (is_unicast(frame)) {
        std::optional<uint32_t> owner;
        {
          std::shared_lock mlock(shared->macs.mu);
          auto it = shared->macs.macs.find(mac_at(frame));
          if (it != shared->macs.macs.end()) owner = it->second;
        }
        if (owner) {
          auto it = shared->peers.peers.find(*owner);
          if (it != shared->peers.peers.end()) targets.push_back(it->second);
        }
      }
      if (targets.empty())
        for (const auto& [id, peer] : shared->peers.peers) targets.push_back(peer);
    }
    if (targets.empty()) continue;

    const std::size_t total = seal_packet(*shared, PacketType::Frame, buf, n);
    const uint64_t now = shared->now_ms();
    for (const auto& peer : targets) {
      std::optional<Endpoint> direct;
      std::optional<uint16_t> relay_channel;
      {
        std::lock_guard lock(peer->link_mu);
        if (direct_path_live(peer->link, now))
          direct = peer->link.direct;
        else
          relay_channel = peer->link.relay_channel;
      }
      peer->tx_bytes.fetch_add(total, std::memory_order_relaxed);
      if (direct) {
        (void)shared->socket.send_to(
            std::span<const uint8_t>(buf.data() + PACKET_RESERVE, total - PACKET_RESERVE), *direct);
      } else if (relay_channel && shared->turn_server) {
        write_channel_header(buf, *relay_channel, total);
        (void)shared->socket.send_to(std::span<const uint8_t>(buf.data(), total), *shared->turn_server);
      }
    }
    targets.clear();  // no peer outlives the table because of us
  }
}

void udp_receiver_thread_main(std::shared_ptr<EngineShared> shared, std::unique_ptr<FrameWriter> adapter) {
  std::vector<uint8_t> buf(PACKET_BUFFER, 0);
  std::span<uint8_t> room(buf.data() + PACKET_RESERVE, PACKET_BUFFER - PACKET_RESERVE);
  while (!shared->stopping()) {
    auto got = shared->socket.recv_from(room, 300ms);
    if (!got) {
      if (got.error().kind == RecvErrorKind::closed) std::this_thread::sleep_for(50ms);
      continue;
    }
    if (got->size == 0) continue;
    std::span<uint8_t> dgram = room.first(got->size);
    const Endpoint& from = got->from;
    const bool from_turn = shared->turn_server && *shared->turn_server == from;
    switch (classify_datagram(dgram[0], from_turn)) {
      case DatagramKind::ChannelData:
        if (auto inner = parse_channel_data(dgram))
          handle_peer_packet(*shared, *adapter, inner->packet, from, true, inner->channel);
        break;
      case DatagramKind::Peer: handle_peer_packet(*shared, *adapter, dgram, from, false, 0); break;
      case DatagramKind::Stun: {
        std::lock_guard lock(shared->stun_tx_mu);
        if (shared->stun_tx) (void)shared->stun_tx->send(StunDatagram{from, Bytes(dgram.begin(), dgram.end())});
        break;
      }
    }
  }
}

}  // namespace tovmira
