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
// With offloads (Linux), a read may bring a TCP super-frame: it is cut into MTU-sized frames,
// each sealed in its own slot of an arena, and each target gets the batch in one send. The
// receiver takes runs of datagrams in one receive and writes consecutive TCP segments of one
// flow to the adapter as one super-frame. Peers only ever see ordinary frames.
// Nothing is allocated per frame and no lock is held while sealing or sending.
#include "engine/packet_threads.hpp"

#include <algorithm>
#include <array>
#include <optional>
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

void deliver_frame(EngineShared& shared, FrameWriter& adapter, std::span<uint8_t> payload, uint32_t sender,
                   uint64_t now) {
  if (payload.size() < ETH_HEADER) return;
  if (is_unicast(payload.data() + 6)) mac_learn(shared.macs, mac_at(payload.data() + 6), sender, now);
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
      case PacketType::Frame: deliver_frame(shared, adapter, payload, sender, now); break;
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
    case PacketType::Frame: deliver_frame(shared, adapter, payload, sender, now); break;
    case PacketType::Probe: answer_probe(shared, payload, source, std::nullopt, false); break;
    case PacketType::ProbeReply:
      if (payload.size() >= PROBE_PAYLOAD && choice.from_direct) set_rtt(*peer, payload, now);
      break;
  }
}

namespace {

// Offloads: a super-frame lands in a read buffer this large; its segments are sealed in an
// arena of slots and leave in batches of at most BATCH_MAX per target.
constexpr std::size_t OFFLOAD_READ_BUFFER = 2 * PACKET_BUFFER;
constexpr std::size_t SEGMENT_ARENA = 2 * PACKET_BUFFER;
constexpr std::size_t BATCH_MAX = 64;
// A segment is never longer than the largest MTU allows (9000, Ethernet header and a VLAN tag).
constexpr std::size_t MAX_SEGMENT_FRAME = 9000 + ETH_HEADER + 4;
// The receive side gathers at most one IP packet of 64 KiB.
constexpr std::size_t COALESCE_ROOM = 65535 + ETH_HEADER;

// The peers a frame goes to: the owner of its unicast destination, else every peer.
void choose_targets(EngineShared& shared, const uint8_t* frame, std::vector<std::shared_ptr<Peer>>& targets) {
  targets.clear();
  std::shared_lock lock(shared.peers.mu);
  if (is_unicast(frame)) {
    if (auto owner = mac_owner(shared.macs, mac_at(frame))) {
      auto it = shared.peers.peers.find(*owner);
      if (it != shared.peers.peers.end()) targets.push_back(it->second);
    }
  }
  if (targets.empty())
    for (const auto& [id, peer] : shared.peers.peers) targets.push_back(peer);
}

// Sends sealed packets (each a whole buffer, reserved bytes first) to every target's live
// direct path in one batch, or one by one through the relay. `views` is scratch room.
void send_sealed(EngineShared& shared, const std::vector<std::shared_ptr<Peer>>& targets,
                 std::span<const std::span<uint8_t>> packets, std::vector<std::span<const uint8_t>>& views) {
  const uint64_t now = shared.now_ms();
  std::size_t bytes = 0;
  for (auto p : packets) bytes += p.size();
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
    peer->tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (direct) {
      views.clear();
      for (auto p : packets) views.push_back(p.subspan(PACKET_RESERVE));
      (void)shared.socket.send_batch(views, *direct);
    } else if (relay_channel && shared.turn_server) {
      for (auto p : packets) {
        write_channel_header(p, *relay_channel, p.size());
        (void)shared.socket.send_to(p, *shared.turn_server);
      }
    }
  }
}

// The receive side's adapter writes with TCP segments gathered (see frame_offload.hpp).
// Frames are copied in; the thread flushes before it waits for more datagrams.
class CoalescingWriter : public FrameWriter {
 public:
  explicit CoalescingWriter(FrameWriter& out) : out_(out), room_(COALESCE_ROOM, 0), c_(room_) {}
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    if (!coalesce_add(c_, frame)) {
      flush();
      if (!coalesce_add(c_, frame)) return out_.write_frame(frame);
    }
    if (c_.closed) flush();  // a pushed or short segment ends its batch: no reason to wait
    return {};
  }
  bool pending() const { return c_.segments > 0; }
  void flush() {
    FrameOffload off;
    auto f = coalesce_take(c_, off);
    if (!f.empty()) (void)out_.write_offload(off, f);
  }

 private:
  FrameWriter& out_;
  std::vector<uint8_t> room_;
  TcpCoalescer c_;
};

void handle_datagram(EngineShared& shared, FrameWriter& adapter, std::span<uint8_t> dgram, const Endpoint& from) {
  if (dgram.empty()) return;
  const bool from_turn = shared.turn_server && *shared.turn_server == from;
  switch (classify_datagram(dgram[0], from_turn)) {
    case DatagramKind::ChannelData:
      if (auto inner = parse_channel_data(dgram)) handle_peer_packet(shared, adapter, inner->packet, from, true, inner->channel);
      break;
    case DatagramKind::Peer: handle_peer_packet(shared, adapter, dgram, from, false, 0); break;
    case DatagramKind::Stun: {
      std::lock_guard lock(shared.stun_tx_mu);
      if (shared.stun_tx) (void)shared.stun_tx->send(StunDatagram{from, Bytes(dgram.begin(), dgram.end())});
      break;
    }
  }
}

}  // namespace

void tap_reader_thread_main(std::shared_ptr<EngineShared> shared, std::unique_ptr<FrameReader> adapter) {
  const bool offload = adapter->enable_offload();
  std::vector<uint8_t> buf(offload ? OFFLOAD_READ_BUFFER : PACKET_BUFFER, 0);
  std::vector<uint8_t> arena(offload ? SEGMENT_ARENA : 0, 0);
  std::vector<std::shared_ptr<Peer>> targets;
  targets.reserve(16);
  std::vector<std::span<uint8_t>> packets;
  packets.reserve(BATCH_MAX);
  std::vector<std::span<const uint8_t>> views;
  views.reserve(BATCH_MAX);
  int errors = 0;
  while (!shared->stopping()) {
    FrameOffload off;
    auto got = offload ? adapter->read_offload(off, std::span<uint8_t>(buf).subspan(PAYLOAD_OFFSET, buf.size() - PAYLOAD_OFFSET - PACKET_TAG), 300ms)
                       : adapter->read_frame(std::span<uint8_t>(buf.data() + PAYLOAD_OFFSET, MAX_FRAME), 300ms);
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
    std::span<uint8_t> frame(buf.data() + PAYLOAD_OFFSET, n);

    packets.clear();
    if (off.gso_type == GSO_NONE) {
      if (n > MAX_FRAME || !finish_checksum(off, frame)) continue;
      choose_targets(*shared, frame.data(), targets);
      if (targets.empty()) continue;
      const std::size_t total = seal_packet(*shared, PacketType::Frame, buf, n);
      packets.push_back(std::span<uint8_t>(buf.data(), total));
      send_sealed(*shared, targets, packets, views);
    } else {
      // One super-frame: its segments are sealed into the arena's slots, a batch at a time.
      auto super = parse_tcp_super_frame(off, frame, MAX_SEGMENT_FRAME);
      if (!super) continue;
      choose_targets(*shared, frame.data(), targets);
      if (targets.empty()) continue;
      const std::size_t count = tcp_segment_count(*super);
      const std::size_t stride = (super->headers + super->mss + SEAL_OVERHEAD + 15) / 16 * 16;
      const std::size_t per_batch = std::min(BATCH_MAX, arena.size() / stride);
      for (std::size_t first = 0; first < count; first += per_batch) {
        packets.clear();
        for (std::size_t i = first; i < count && i < first + per_batch; ++i) {
          std::span<uint8_t> slot(arena.data() + (i - first) * stride, stride);
          const std::size_t len =
              write_tcp_segment(*super, frame, i, slot.subspan(PAYLOAD_OFFSET, stride - SEAL_OVERHEAD));
          if (len == 0) break;
          packets.push_back(slot.first(seal_packet(*shared, PacketType::Frame, slot, len)));
        }
        send_sealed(*shared, targets, packets, views);
      }
    }
    targets.clear();  // no peer outlives the table because of us
  }
}

void udp_receiver_thread_main(std::shared_ptr<EngineShared> shared, std::unique_ptr<FrameWriter> adapter) {
  std::vector<uint8_t> buf(PACKET_BUFFER, 0);
  std::span<uint8_t> room(buf.data() + PACKET_RESERVE, PACKET_BUFFER - PACKET_RESERVE);
  (void)shared->socket.enable_gro();
  // Segments that arrive together go to the adapter together; they wait only while more
  // datagrams are already queued.
  std::optional<CoalescingWriter> gather;
  if (adapter->can_write_offload()) gather.emplace(*adapter);
  FrameWriter& sink = gather ? static_cast<FrameWriter&>(*gather) : *adapter;
  while (!shared->stopping()) {
    const bool waiting = gather && gather->pending();
    auto got = shared->socket.recv_from(room, waiting ? 0ms : 300ms);
    if (!got) {
      if (waiting) gather->flush();
      if (got.error().kind == RecvErrorKind::closed) std::this_thread::sleep_for(50ms);
      continue;
    }
    std::span<uint8_t> dgrams = room.first(got->size);
    const std::size_t step = got->segment ? got->segment : dgrams.size();
    for (std::size_t at = 0; at < dgrams.size(); at += step)
      handle_datagram(*shared, sink, dgrams.subspan(at, std::min(step, dgrams.size() - at)), got->from);
  }
  if (gather) gather->flush();
}

}  // namespace tovmira
