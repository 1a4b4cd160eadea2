// The packet threads: a TAP reader per adapter queue, and the receive lanes.
//
// Outbound (TAP reader), one 64 KiB buffer for the thread's life:
//   adapter read -> buf[17..]            the frame lands where its payload will be sealed
//   choose targets                       peers read lock, MAC table read lock inside it, both
//                                        released before anything else; the targets are kept
//                                        in a reused list of references
//   seal once, in place                  at the end of the pass, with a run of sequence
//                                        numbers taken under seq_taken (one per frame for every
//                                        target); header at buf[4..16], tag behind the frame
//   per target, in ticket order          peer link lock only to copy the path, then unlocked:
//                                        live direct path -> send buf[4..L)
//                                        else relay channel -> ChannelData header in buf[0..3],
//                                        send buf[0..L) to the TURN server
// Inbound (receive lanes), a ring of 64 KiB slots:
//   receive -> slot[4..]                 under rx_taken, with the next ticket
//   classify by the first byte           0/1 STUN or TURN -> copied to the engine (bounded
//                                        channel, dropped when full); 0x40-0x7F from our TURN
//                                        server -> ChannelData, the packet behind its header;
//                                        anything else -> a peer packet
//   find the sender                      peers read lock (find_peer), once per receive
//   open in place                        no lock; the tag is checked before anything changes;
//                                        the lanes open at the same time
//   --- in ticket order, under the ring's deliver turn:
//   replay window                        the peer's replay lock, alone
//   path choice                          the peer's info lock (LAN candidates) released, then
//                                        its link lock; never both at once
//   frame -> MAC table, adapter write    MAC read lock, write lock only for a new owner
//   probe -> reply sealed in a 41-byte stack buffer and sent
// With offloads (Linux), a read may bring a TCP super-frame: it is cut into MTU-sized frames,
// each sealed in its own slot of an arena, and each target gets the batch in one send. The
// receiver takes runs of datagrams in one receive and writes consecutive TCP segments of one
// flow, or equal-sized datagrams of one UDP flow, to the adapter as one super-frame. Peers
// only ever see ordinary frames.
// Nothing is allocated per frame and no lock is held while sealing or sending.
#include "engine/packet_threads.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "engine/frame_batch.hpp"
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
    if (auto turn = shared.turn_server(); relay_channel && turn) send_channel_data(shared, buf, len, *relay_channel, *turn);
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
  } else if (lan_candidate && !link.lan) {
    // The peer announced this address as one of its LAN addresses only after we first heard
    // from it (its first presence can leave before it knows its own address).
    out.switched = true;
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

namespace {

// A peer packet whose tag checked out, waiting for its turn to be delivered. Its peer is
// kept alive by the receive's list of held peers.
struct OpenedPacket {
  Peer* peer = nullptr;
  std::span<uint8_t> packet;  // from the type byte, decrypted
  uint16_t channel = 0;
  bool via_relay = false;
};

// The peers that the packets of one receive come from (usually one): each is looked up in the
// table once per receive, not once per datagram.
Peer* held_peer(EngineShared& shared, uint32_t id, std::vector<std::shared_ptr<Peer>>& held) {
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    if ((*it)->peer_id == id) return it->get();
  auto peer = find_peer(shared, id);
  if (!peer) return nullptr;
  held.push_back(std::move(peer));
  return held.back().get();
}

// Finds the sender and opens the packet in place; false drops it.
bool open_peer_packet(EngineShared& shared, std::span<uint8_t> packet, bool via_relay, uint16_t channel,
                      std::vector<std::shared_ptr<Peer>>& held, OpenedPacket& out) {
  if (packet.size() < PACKET_MIN || !is_peer_packet_type(packet[0])) return false;
  Peer* peer = held_peer(shared, packet_sender(packet), held);
  if (!peer || !open_packet_inplace(peer->key, packet)) return false;
  out = OpenedPacket{peer, packet, channel, via_relay};
  return true;
}

// The rest of the receive path, in the order packets were received: replay window, path
// choice, then the frame, probe or reply.
void deliver_peer_packet(EngineShared& shared, FrameWriter& adapter, const OpenedPacket& opened,
                         const Endpoint& source) {
  Peer& peer = *opened.peer;
  std::span<uint8_t> packet = opened.packet;
  const auto type = PacketType(packet[0]);
  const uint32_t sender = packet_sender(packet);
  {
    std::lock_guard lock(peer.replay_mu);
    if (!replay_accept(peer.replay, packet_seq(packet))) return;
  }
  const uint64_t now = shared.now_ms();
  peer.last_rx_ms.store(now, std::memory_order_relaxed);
  peer.rx_bytes.fetch_add(packet.size(), std::memory_order_relaxed);
  std::span<uint8_t> payload = packet.subspan(PACKET_HEADER, packet.size() - PACKET_MIN);

  if (opened.via_relay) {
    bool direct_live = false;
    std::optional<uint16_t> relay_channel;
    {
      std::lock_guard lock(peer.link_mu);
      direct_live = direct_path_live(peer.link, now);
      if (!peer.link.relay_channel) peer.link.relay_channel = opened.channel;
      relay_channel = peer.link.relay_channel;
    }
    switch (type) {
      case PacketType::Frame: deliver_frame(shared, adapter, payload, sender, now); break;
      case PacketType::Probe: answer_probe(shared, payload, source, relay_channel, true); break;
      case PacketType::ProbeReply:
        if (payload.size() >= PROBE_PAYLOAD && !direct_live) set_rtt(peer, payload, now);
        break;
    }
    return;
  }

  const bool lan = is_lan_candidate(peer, source);
  PathChoice choice;
  {
    std::lock_guard lock(peer.link_mu);
    choice = choose_direct_path(peer.link, source, now, lan);
  }
  if (choice.switched) {
    std::string name;
    {
      std::lock_guard lock(peer.info_mu);
      name = peer.info.name;
    }
    log_line(strf("peer {}: direct path {}{}", name, to_string(source), lan ? " (LAN)" : ""));
  }
  switch (type) {
    case PacketType::Frame: deliver_frame(shared, adapter, payload, sender, now); break;
    case PacketType::Probe: answer_probe(shared, payload, source, std::nullopt, false); break;
    case PacketType::ProbeReply:
      if (payload.size() >= PROBE_PAYLOAD && choice.from_direct) set_rtt(peer, payload, now);
      break;
  }
}

}  // namespace

void handle_peer_packet(EngineShared& shared, FrameWriter& adapter, std::span<uint8_t> packet,
                        const Endpoint& source, bool via_relay, uint16_t channel) {
  if (packet.size() < PACKET_MIN || !is_peer_packet_type(packet[0])) return;
  auto peer = find_peer(shared, packet_sender(packet));
  if (!peer || !open_packet_inplace(peer->key, packet)) return;
  deliver_peer_packet(shared, adapter, OpenedPacket{peer.get(), packet, channel, via_relay}, source);
}

namespace {

// Offloads: a super-frame lands in a read buffer this large; its segments are sealed in an
// arena of slots and leave in batches of at most BATCH_MAX per target.
constexpr std::size_t OFFLOAD_READ_BUFFER = 2 * PACKET_BUFFER;
constexpr std::size_t SEGMENT_ARENA = 2 * PACKET_BUFFER;
constexpr std::size_t BATCH_MAX = 64;
// The receive side takes at most this many queued answers after a write, and only after a
// run of at most ANSWER_RUN datagrams: under bulk traffic the TAP readers carry the answers.
constexpr std::size_t ANSWERS_MAX = 8;
constexpr std::size_t ANSWER_RUN = 8;
// After a pass of at most WATCH_AFTER frames to near peers, the TAP reader watches the socket
// for the answer this long (while the receive side sleeps), so no thread has to wake for it.
constexpr std::size_t WATCH_AFTER = 4;
constexpr auto ANSWER_WATCH = std::chrono::microseconds(1000);
constexpr uint32_t NEAR_RTT_MS = 1;
// A segment is never longer than the largest MTU allows (9000, Ethernet header, two VLAN tags).
constexpr std::size_t MAX_SEGMENT_FRAME = 9000 + ETH_HEADER + 8;
// The receive side gathers at most one IP packet of 64 KiB.
constexpr std::size_t COALESCE_ROOM = 65535 + ETH_HEADER;
// A receive this large, or this many receives in a row, and the first lane calls the others.
constexpr std::size_t HELP_BYTES = 16384;
constexpr std::size_t HELP_RUN = 8;
// A helping lane that got no receive this many times in a row goes back to sleep.
constexpr int HELPER_IDLE_TRIES = 64;

// Waits for what another thread hands on within microseconds: a short spin, then yields.
// (No atomic wait: without a futex, as on Windows, libstdc++ 12 can miss its wake-up.)
template <typename Ready>
void wait_briefly(Ready ready) {
  for (int spins = 0; !ready(); ++spins) {
    if (spins >= 64) {
      std::this_thread::yield();
    } else {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

// Holds an atomic turn (EngineShared's tap_taken, rx_taken, seq_taken, a ring's deliver turn)
// while alive; try_take gives up at once when another thread has it.
class Turn {
 public:
  // Waits while the other thread has the turn: it holds it only for a few frames.
  static Turn take(std::atomic<bool>& flag) {
    wait_briefly([&] { return !flag.exchange(true); });
    return Turn(&flag);
  }
  static Turn try_take(std::atomic<bool>& flag) { return Turn(flag.exchange(true) ? nullptr : &flag); }
  Turn(Turn&& o) noexcept : flag_(std::exchange(o.flag_, nullptr)) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  Turn& operator=(Turn&&) = delete;
  ~Turn() {
    if (flag_) flag_->store(false);
  }
  explicit operator bool() const { return flag_ != nullptr; }

 private:
  explicit Turn(std::atomic<bool>* flag) : flag_(flag) {}
  std::atomic<bool>* flag_;
};

// The peers a frame goes to: the owner of its unicast destination, else every peer. Appended
// to `targets`; returns how many.
std::size_t choose_targets(EngineShared& shared, const uint8_t* frame, std::vector<std::shared_ptr<Peer>>& targets) {
  const std::size_t before = targets.size();
  std::shared_lock lock(shared.peers.mu);
  if (is_unicast(frame)) {
    if (auto owner = mac_owner(shared.macs, mac_at(frame))) {
      auto it = shared.peers.peers.find(*owner);
      if (it != shared.peers.peers.end()) targets.push_back(it->second);
    }
  }
  if (targets.size() == before)
    for (const auto& [id, peer] : shared.peers.peers) targets.push_back(peer);
  return targets.size() - before;
}

// A slot of the arena starts on a cache line.
constexpr std::size_t slot_size(std::size_t len) { return (len + 63) / 64 * 64; }

// Frames taken from the adapter in one pass: each is read into its own slot of an arena; at
// the end of the pass (or when the arena or the batch is full) they are sealed in place, once
// for all their targets, with a run of sequence numbers, and every target gets its frames, in
// read order, in one batched send. Batches of all senders leave in the order their numbers
// were taken. All room is allocated up front; the lists only grow to the largest batch seen.
class FrameSender {
 public:
  FrameSender(EngineShared& shared, FrameReader& adapter, bool offload, bool try_reads)
      : shared_(shared),
        adapter_(&adapter),
        offload_(offload),
        try_reads_(try_reads),
        read_room_(offload ? OFFLOAD_READ_BUFFER : PACKET_BUFFER),
        arena_size_(read_room_ + BATCH_ROOM),
        arena_(std::make_unique_for_overwrite<uint8_t[]>(arena_size_)),
        segments_(offload ? std::make_unique_for_overwrite<uint8_t[]>(SEGMENT_ARENA) : nullptr) {
    packets_.reserve(BATCH_MAX);
    pair_packet_.reserve(BATCH_MAX * 4);
    pair_target_.reserve(BATCH_MAX * 4);
    pair_dest_.reserve(BATCH_MAX * 4);
    distinct_.reserve(16);
    targets_.reserve(16);
    views_.reserve(BATCH_MAX);
  }

  // The queue the next passes read (a receive lane takes answers from the queue it wrote to).
  void read_from(FrameReader& adapter) { adapter_ = &adapter; }

  // Whether every target of the last send answers within about a millisecond (as far as its
  // probes tell), so that watching for the answer is worth it.
  bool targets_near() const { return near_; }

  // Takes at most `max` frames and sends them. With try_reads, only frames already waiting;
  // else one frame, waiting at most `wait` for it. Returns how many were read (0: none came),
  // or the adapter's error when the first read failed.
  std::expected<std::size_t, std::string> pass(std::size_t max, std::chrono::milliseconds wait) {
    std::size_t count = 0;
    near_ = false;
    while (count < max) {
      if (arena_size_ - cursor_ < read_room_ || packets_.size() >= BATCH_MAX) flush();
      uint8_t* at = arena_.get() + cursor_;
      std::span<uint8_t> room(at + PAYLOAD_OFFSET, read_room_ - SEAL_OVERHEAD);
      FrameOffload off;
      std::expected<std::size_t, std::string> got = 0;
      if (try_reads_)
        got = adapter_->read_waiting(off, room);
      else if (count == 0)
        got = offload_ ? adapter_->read_offload(off, room, wait) : adapter_->read_frame(room.first(MAX_FRAME), wait);
      if (!got) {
        flush();
        if (count == 0) return std::unexpected(got.error());
        return count;  // the next pass meets the error again
      }
      if (*got == 0) break;
      ++count;
      take(at, *got, off);
      if (!try_reads_) break;
    }
    flush();
    return count;
  }

 private:
  static constexpr std::size_t BATCH_ROOM = 2 * PACKET_BUFFER;
  static constexpr uint64_t DROP_LOG_MS = 60000;

  void take(uint8_t* at, std::size_t n, const FrameOffload& off) {
    if (n < ETH_HEADER) return;
    std::span<uint8_t> frame(at + PAYLOAD_OFFSET, n);
    if (off.gso_type == GSO_NONE) {
      if (n > MAX_FRAME || !finish_checksum(off, frame)) return drop("frame too long or bad checksum offsets");
      if (choose_targets(shared_, frame.data(), targets_) == 0) return;
      add_packet(std::span<uint8_t>(at, n + SEAL_OVERHEAD));
      cursor_ += slot_size(n + SEAL_OVERHEAD);
      return;
    }
    // A super-frame: what came before it leaves first, then its segments, each sealed in its
    // own slot, a batch at a time.
    flush();
    auto super = parse_tcp_super_frame(off, frame, MAX_SEGMENT_FRAME);
    if (!super || !segments_) {
      cursor_ = 0;
      return drop("a TCP super-frame of a kind that is not cut");
    }
    if (choose_targets(shared_, frame.data(), targets_) == 0) {
      cursor_ = 0;
      return;
    }
    const std::size_t count = tcp_segment_count(*super);
    const std::size_t stride = (super->headers + super->mss + SEAL_OVERHEAD + 15) / 16 * 16;
    const std::size_t per_batch = std::min(BATCH_MAX, SEGMENT_ARENA / stride);
    for (std::size_t first = 0; first < count; first += per_batch) {
      for (std::size_t i = first; i < count && i < first + per_batch; ++i) {
        std::span<uint8_t> slot(segments_.get() + (i - first) * stride, stride);
        const std::size_t len = write_tcp_segment(*super, frame, i, slot.subspan(PAYLOAD_OFFSET, stride - SEAL_OVERHEAD));
        if (len == 0) break;
        add_packet(slot.first(len + SEAL_OVERHEAD), i + 1 < count && i + 1 < first + per_batch);
      }
      flush();
    }
    targets_.clear();
    cursor_ = 0;
  }

  // A frame that cannot leave is counted, and said at most once a minute.
  void drop(const char* why) {
    shared_.unsendable_frames.fetch_add(1, std::memory_order_relaxed);
    ++unsaid_drops_;
    const uint64_t now = shared_.now_ms();
    if (said_drops_ && elapsed_ms(now, drops_said_at_) < DROP_LOG_MS) return;
    log_line(strf("dropped {} frame(s) from the adapter: {}", unsaid_drops_, why));
    said_drops_ = true;
    drops_said_at_ = now;
    unsaid_drops_ = 0;
  }

  // A frame to seal (the whole buffer, payload at PAYLOAD_OFFSET) for the targets in targets_
  // (kept there when `keep_targets`, for the next segment of the same super-frame).
  void add_packet(std::span<uint8_t> packet, bool keep_targets = false) {
    const auto index = static_cast<uint16_t>(packets_.size());
    packets_.push_back(packet);
    for (const auto& t : targets_) {
      pair_packet_.push_back(index);
      pair_target_.push_back(t);
    }
    if (!keep_targets) targets_.clear();
  }

  // Seals the batch with a run of sequence numbers and sends every target its frames in read
  // order: in one batched send to a live direct path, or one by one through the relay. The
  // peer's link lock is taken once per target, only to copy the path.
  void flush() {
    if (!packets_.empty()) {
      uint64_t first = 0;
      uint64_t ticket = 0;
      {
        auto turn = Turn::take(shared_.seq_taken);
        first = shared_.tx_seq.fetch_add(packets_.size(), std::memory_order_relaxed) + 1;
        ticket = shared_.send_tickets++;
      }
      for (std::size_t i = 0; i < packets_.size(); ++i)
        seal_packet_as(shared_.send_key, shared_.peer_id, first + i, PacketType::Frame, packets_[i],
                       packets_[i].size() - SEAL_OVERHEAD);
      pair_dest_.resize(pair_target_.size());
      distinct_.resize(pair_target_.size());
      const std::size_t dests = number_targets(std::span<const std::shared_ptr<Peer>>(pair_target_),
                                               std::span<uint16_t>(pair_dest_), std::span<std::shared_ptr<Peer>>(distinct_));
      const uint64_t now = shared_.now_ms();
      near_ = true;
      wait_briefly([&] { return shared_.send_serving.load() == ticket; });
      for (std::size_t d = 0; d < dests; ++d) {
        send_to_target(*distinct_[d], static_cast<uint16_t>(d), now);
        near_ = near_ && distinct_[d]->rtt_ms.load(std::memory_order_relaxed) <= NEAR_RTT_MS;
      }
      shared_.send_serving.store(ticket + 1);
    }
    packets_.clear();
    pair_packet_.clear();
    pair_target_.clear();  // no peer outlives the table because of us
    distinct_.clear();
    cursor_ = 0;
  }

  void send_to_target(Peer& peer, uint16_t d, uint64_t now) {
    std::optional<Endpoint> direct;
    std::optional<uint16_t> relay_channel;
    {
      std::lock_guard lock(peer.link_mu);
      if (direct_path_live(peer.link, now))
        direct = peer.link.direct;
      else
        relay_channel = peer.link.relay_channel;
    }
    const std::optional<Endpoint> turn = relay_channel ? shared_.turn_server() : std::nullopt;
    const bool relay = relay_channel && turn;
    std::size_t bytes = 0;
    views_.clear();
    for (std::size_t i = 0; i < pair_dest_.size(); ++i) {
      if (pair_dest_[i] != d) continue;
      std::span<uint8_t> p = packets_[pair_packet_[i]];
      bytes += p.size();
      if (direct) {
        views_.push_back(p.subspan(PACKET_RESERVE));
      } else if (relay) {
        write_channel_header(p, *relay_channel, p.size());
        (void)shared_.socket.send_to(p, *turn);
      }
    }
    peer.tx_bytes.fetch_add(bytes, std::memory_order_relaxed);
    if (direct)
      send_in_full(views_, [&](std::span<const std::span<const uint8_t>> rest) { return shared_.socket.send_batch(rest, *direct); });
  }

  EngineShared& shared_;
  FrameReader* adapter_;
  const bool offload_;
  const bool try_reads_;
  const std::size_t read_room_;
  const std::size_t arena_size_;
  std::unique_ptr<uint8_t[]> arena_;
  std::unique_ptr<uint8_t[]> segments_;
  std::size_t cursor_ = 0;
  bool near_ = false;
  std::vector<std::span<uint8_t>> packets_;        // whole buffers, in read order
  std::vector<uint16_t> pair_packet_;              // (packet, target) pairs
  std::vector<std::shared_ptr<Peer>> pair_target_;
  std::vector<uint16_t> pair_dest_;
  std::vector<std::shared_ptr<Peer>> distinct_;
  std::vector<std::shared_ptr<Peer>> targets_;     // of the frame being taken
  std::vector<std::span<const uint8_t>> views_;
  uint64_t unsaid_drops_ = 0;  // dropped since the last line about it
  uint64_t drops_said_at_ = 0;
  bool said_drops_ = false;
};

// The receive side's adapter writes: each frame goes to the queue of its flow, so that the
// system sends the flow's answers through that queue (to one TAP reader). Notes the last
// queue written, so that the lane looks for a reply there and only after a write.
class QueueWriter : public FrameWriter {
 public:
  explicit QueueWriter(std::span<const std::unique_ptr<FrameWriter>> queues) : queues_(queues) {}
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    return pick(frame).write_frame(frame);
  }
  bool can_write_offload() const override { return queues_[0]->can_write_offload(); }
  std::expected<void, std::string> write_offload(const FrameOffload& off, std::span<const uint8_t> frame) override {
    return pick(frame).write_offload(off, frame);
  }
  bool wrote = false;
  std::size_t last = 0;

 private:
  FrameWriter& pick(std::span<const uint8_t> frame) {
    wrote = true;
    last = queues_.size() == 1 ? 0 : frame_flow_hash(frame) % queues_.size();
    return *queues_[last];
  }
  std::span<const std::unique_ptr<FrameWriter>> queues_;
};

// The receive side's adapter writes with TCP segments and UDP runs gathered (see
// frame_offload.hpp). Frames are copied in; what is pending goes out through the writer of
// the lane that flushes.
class CoalescingWriter : public FrameWriter {
 public:
  CoalescingWriter() : room_(COALESCE_ROOM, 0), c_(room_) {}
  void use(FrameWriter& out) { out_ = &out; }
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    if (!coalesce_add(c_, frame)) {
      flush();
      if (!coalesce_add(c_, frame)) return out_->write_frame(frame);
    }
    if (c_.closed) flush();  // a pushed or short segment ends its batch: no reason to wait
    return {};
  }
  bool pending() const { return c_.segments > 0; }
  void flush() {
    FrameOffload off;
    auto f = coalesce_take(c_, off);
    if (!f.empty()) (void)out_->write_offload(off, f);
  }

 private:
  FrameWriter* out_ = nullptr;
  std::vector<uint8_t> room_;
  TcpCoalescer c_;
};

// What one receive opened, with the peers it came from.
struct OpenedRun {
  std::vector<OpenedPacket> packets;
  std::vector<std::shared_ptr<Peer>> held;
  void reserve() {
    packets.reserve(BATCH_MAX);
    held.reserve(4);
  }
};

// Opens what one datagram carries into `out`; STUN and TURN messages go to the engine.
void open_datagram(EngineShared& shared, std::span<uint8_t> dgram, const Endpoint& from, OpenedRun& out) {
  if (dgram.empty()) return;
  const bool from_turn = shared.turn_server() == from;
  OpenedPacket opened;
  switch (classify_datagram(dgram[0], from_turn)) {
    case DatagramKind::ChannelData:
      if (auto inner = parse_channel_data(dgram);
          inner && open_peer_packet(shared, inner->packet, true, inner->channel, out.held, opened))
        out.packets.push_back(opened);
      break;
    case DatagramKind::Peer:
      if (open_peer_packet(shared, dgram, false, 0, out.held, opened)) out.packets.push_back(opened);
      break;
    case DatagramKind::Stun: {
      // Only the servers we ask may take places in the engine's bounded queue.
      if (!from_turn && !shared.from_asked_server(from)) break;
      std::lock_guard lock(shared.stun_tx_mu);
      if (shared.stun_tx) (void)shared.stun_tx->send(StunDatagram{from, Bytes(dgram.begin(), dgram.end())});
      break;
    }
  }
}

// Every datagram of one receive (a run of them when the system joined several).
void open_received(EngineShared& shared, std::span<uint8_t> room, const Received& got, OpenedRun& out) {
  std::span<uint8_t> dgrams = room.first(got.size);
  const std::size_t step = got.segment ? got.segment : dgrams.size();
  for (std::size_t at = 0; at < dgrams.size(); at += step)
    open_datagram(shared, dgrams.subspan(at, std::min(step, dgrams.size() - at)), got.from, out);
}

void deliver_opened(EngineShared& shared, FrameWriter& out, OpenedRun& opened, const Endpoint& from) {
  for (const auto& p : opened.packets) deliver_peer_packet(shared, out, p, from);
  opened.packets.clear();
  opened.held.clear();
}

enum : int { SLOT_FREE, SLOT_OPENING, SLOT_OPENED };

// One receive waiting in the ring: received in turn, opened by its lane, delivered in turn.
struct RxSlot {
  std::unique_ptr<uint8_t[]> buf = std::make_unique_for_overwrite<uint8_t[]>(PACKET_BUFFER);
  Received got;
  OpenedRun opened;
  uint64_t ticket = 0;
  std::atomic<int> state{SLOT_FREE};
  std::span<uint8_t> room() { return {buf.get() + PACKET_RESERVE, PACKET_BUFFER - PACKET_RESERVE}; }
};

}  // namespace

// The receive lanes' shared state. Receives take tickets in order (under rx_taken); the lanes
// open their slots at the same time; whoever holds the deliver turn delivers the opened slots
// in ticket order, so replay checks and adapter writes see datagrams as they were received.
struct ReceiveRing {
  explicit ReceiveRing(std::size_t lanes) : count(std::max<std::size_t>(2, 2 * lanes)), slots(new RxSlot[count]) {
    for (std::size_t i = 0; i < count; ++i) slots[i].opened.reserve();
  }
  const std::size_t count;
  std::unique_ptr<RxSlot[]> slots;
  uint64_t next_ticket = 0;  // under EngineShared.rx_taken
  std::atomic<bool> deliver_taken{false};
  std::atomic<uint64_t> delivered{0};      // the next ticket to deliver; changed under deliver_taken
  std::optional<CoalescingWriter> gather;  // under deliver_taken
  // Helping lanes sleep here until the first lane meets a backlog.
  std::mutex wake_mu;
  std::condition_variable wake_cv;
  uint64_t wake_gen = 0;  // under wake_mu
  std::atomic<int> sleepers{0};
};

namespace {

ReceiveRing& receive_ring(EngineShared& shared) {
  std::call_once(shared.rx_ring_once, [&] { shared.rx_ring = std::make_shared<ReceiveRing>(shared.receive_lanes); });
  return *shared.rx_ring;
}

// A receive lane: the first waits on the socket; the others sleep until it calls them and
// then receive, open and deliver alongside it while datagrams keep coming.
class ReceiveLane {
 public:
  ReceiveLane(EngineShared& shared, std::vector<std::unique_ptr<FrameWriter>> writers,
              std::vector<std::unique_ptr<FrameReader>> replies, bool first)
      : shared_(shared), ring_(receive_ring(shared)), writers_(std::move(writers)), replies_(std::move(replies)),
        sink_(writers_), first_(first) {
    if (!replies_.empty() && shared.batching && replies_[0]->can_read_waiting()) {
      bool offload = false;
      for (auto& r : replies_) offload = r->enable_offload() || offload;
      answers_.emplace(shared, *replies_[0], offload, true);
    }
    if (sink_.can_write_offload()) {
      auto turn = Turn::take(ring_.deliver_taken);
      if (!ring_.gather) ring_.gather.emplace();
    }
  }

  void run() {
    if (first_) (void)shared_.socket.enable_gro();
    while (!shared_.stopping()) {
      RxSlot* slot = nullptr;
      const Got g = receive(slot);
      if (g == Got::slot) {
        open_received(shared_, slot->room(), slot->got, slot->opened);
        slot->state.store(SLOT_OPENED);
        if (first_ && (slot->got.size >= HELP_BYTES || ++run_ >= HELP_RUN)) call_helpers();
        idle_ = 0;
        deliver();
        if (!owe_flush_) take_answers();
        continue;
      }
      run_ = 0;
      if (g == Got::busy) {  // the ring is full or another lane is receiving: help deliver
        deliver();
        if (!first_ && ++idle_ >= HELPER_IDLE_TRIES && !owe_flush_) {
          idle_ = 0;
          sleep_until_called();
        } else {
          std::this_thread::yield();
        }
        continue;
      }
      if (owe_flush_) {
        flush_gathered();
        take_answers();
      }
      if (g == Got::closed) {
        std::this_thread::sleep_for(50ms);
      } else if (first_) {
        (void)shared_.socket.wait_readable(300ms);
      } else if (++idle_ < HELPER_IDLE_TRIES) {
        std::this_thread::yield();
      } else {
        idle_ = 0;
        sleep_until_called();
      }
    }
    deliver();
    flush_gathered();
  }

 private:
  enum class Got { slot, nothing, busy, closed };

  // One receive into the ring's next slot. A lane that left gathered frames waits for the
  // receive turn: it must see whether more come before it flushes them.
  Got receive(RxSlot*& slot) {
    Turn turn = owe_flush_ ? Turn::take(shared_.rx_taken) : Turn::try_take(shared_.rx_taken);
    if (!turn) return Got::busy;
    RxSlot& s = ring_.slots[ring_.next_ticket % ring_.count];
    if (s.state.load() != SLOT_FREE) return Got::busy;
    auto got = shared_.socket.recv_from(s.room(), 0ms);
    if (!got) return got.error().kind == RecvErrorKind::closed ? Got::closed : Got::nothing;
    s.got = *got;
    s.ticket = ring_.next_ticket++;
    s.state.store(SLOT_OPENING);
    slot = &s;
    return Got::slot;
  }

  // Delivers the opened slots that are next in order. Gathered frames stay pending for the
  // next receive of this lane (which flushes them when nothing more came).
  void deliver() {
    for (;;) {
      {
        auto turn = Turn::try_take(ring_.deliver_taken);
        if (!turn) return;  // the holder looks again after it lets go
        FrameWriter& out = ring_.gather ? static_cast<FrameWriter&>(*ring_.gather) : sink_;
        if (ring_.gather) ring_.gather->use(sink_);
        for (;;) {
          const uint64_t next = ring_.delivered.load();
          RxSlot& s = ring_.slots[next % ring_.count];
          if (s.state.load() != SLOT_OPENED || s.ticket != next) break;
          delivered_ += s.opened.packets.size();
          deliver_opened(shared_, out, s.opened, s.got.from);
          s.state.store(SLOT_FREE);
          ring_.delivered.store(next + 1);
        }
        if (ring_.gather && ring_.gather->pending()) owe_flush_ = true;
      }
      // A lane that opened the next slot while we held the turn left it to us.
      const uint64_t next = ring_.delivered.load();
      const RxSlot& s = ring_.slots[next % ring_.count];
      if (s.state.load() != SLOT_OPENED || s.ticket != next) return;
    }
  }

  void flush_gathered() {
    owe_flush_ = false;
    auto turn = Turn::take(ring_.deliver_taken);
    if (!ring_.gather) return;
    ring_.gather->use(sink_);
    ring_.gather->flush();
  }

  // After a write, the system has often queued the answer already (an echo reply, a TCP
  // acknowledgement): a lane that delivered only a few datagrams takes it from the queue it
  // wrote to when no other thread is taking frames there, instead of waking the TAP reader.
  void take_answers() {
    const bool light = delivered_ <= ANSWER_RUN;
    delivered_ = 0;
    if (!answers_ || !sink_.wrote) return;
    sink_.wrote = false;
    const std::size_t q = std::min(sink_.last, replies_.size() - 1);
    if (!light) return;
    if (auto turn = Turn::try_take(shared_.tap_taken[q])) {
      answers_->read_from(*replies_[q]);
      (void)answers_->pass(ANSWERS_MAX, 0ms);
    }
  }

  void call_helpers() {
    run_ = 0;
    if (ring_.sleepers.load() == 0) return;
    {
      std::lock_guard lock(ring_.wake_mu);
      ++ring_.wake_gen;
    }
    ring_.wake_cv.notify_all();
  }

  void sleep_until_called() {
    std::unique_lock lock(ring_.wake_mu);
    const uint64_t gen = ring_.wake_gen;
    ring_.sleepers.fetch_add(1);
    ring_.wake_cv.wait_for(lock, 300ms, [&] { return ring_.wake_gen != gen || shared_.stopping(); });
    ring_.sleepers.fetch_sub(1);
  }

  EngineShared& shared_;
  ReceiveRing& ring_;
  std::vector<std::unique_ptr<FrameWriter>> writers_;
  std::vector<std::unique_ptr<FrameReader>> replies_;
  QueueWriter sink_;
  std::optional<FrameSender> answers_;
  const bool first_;
  bool owe_flush_ = false;
  std::size_t delivered_ = 0;  // datagrams delivered since answers were last looked for
  std::size_t run_ = 0;        // receives in a row (first lane)
  int idle_ = 0;               // tries without a receive in a row (helpers)
};

// The TAP reader's short watch for an answer: it stops when the adapter has frames, when the
// receive side is at work (it will take the answer), or when one receive was handled. It
// receives only while no lane has datagrams in hand, so order is kept.
void watch_for_answer(EngineShared& shared, FrameReader& adapter, FrameWriter& out, std::span<uint8_t> room,
                      OpenedRun& opened) {
  ReceiveRing& ring = receive_ring(shared);
  const auto until = std::chrono::steady_clock::now() + ANSWER_WATCH;
  while (std::chrono::steady_clock::now() < until && !shared.stopping()) {
    auto frames = adapter.wait_readable(0ms);
    if (!frames || *frames) return;
    auto turn = Turn::try_take(shared.rx_taken);
    if (!turn) return;
    auto delivering = Turn::try_take(ring.deliver_taken);
    if (!delivering || ring.delivered.load() != ring.next_ticket || (ring.gather && ring.gather->pending())) return;
    auto got = shared.socket.recv_from(room, 0ms);
    if (got) {
      open_received(shared, room, *got, opened);
      deliver_opened(shared, out, opened, got->from);
      return;
    }
    if (got.error().kind != RecvErrorKind::timeout) return;
  }
}

}  // namespace

void tap_reader_thread_main(std::shared_ptr<EngineShared> shared, std::unique_ptr<FrameReader> adapter,
                            std::unique_ptr<FrameWriter> answers, std::size_t queue) {
  const bool offload = adapter->enable_offload();
  // Batched: wait until the adapter has frames, then take what is waiting. Plain: one timed
  // read per pass, as where reads cannot be tried (Windows).
  const bool batch = shared->batching && adapter->can_read_waiting();
  FrameSender sender(*shared, *adapter, offload, batch);
  const bool watch = batch && answers;
  std::vector<uint8_t> rx(watch ? PACKET_BUFFER : 0, 0);
  std::span<uint8_t> rx_room = watch ? std::span<uint8_t>(rx).subspan(PACKET_RESERVE) : std::span<uint8_t>();
  OpenedRun opened;
  if (watch) opened.reserve();
  std::atomic<bool>& taken = shared->tap_taken[std::min(queue, MAX_ADAPTER_QUEUES - 1)];
  int errors = 0;
  auto failed = [&](const std::string& error) {
    if (errors == 0) log_line(strf("tap read: {}", error));
    ++errors;
    if (errors == TAP_FAILS_BEFORE_RESTART) {
      log_line(strf("virtual adapter stopped working ({}); reconnecting to reopen it", error));
      shared->adapter_failed.store(true);
    }
    std::this_thread::sleep_for(errors >= TAP_FAILS_BEFORE_RESTART ? 500ms : 100ms);
  };
  while (!shared->stopping()) {
    if (batch) {
      auto ready = adapter->wait_readable(300ms);
      if (!ready) {
        failed(ready.error());
        continue;
      }
      if (!*ready) {
        errors = 0;
        continue;
      }
    }
    std::expected<std::size_t, std::string> got = 0;
    {
      auto turn = Turn::take(taken);
      got = sender.pass(batch ? BATCH_MAX : 1, 300ms);
    }
    if (!got) {
      failed(got.error());
      continue;
    }
    errors = 0;
    if (watch && *got > 0 && *got <= WATCH_AFTER && sender.targets_near())
      watch_for_answer(*shared, *adapter, *answers, rx_room, opened);
  }
}

void udp_lane_thread_main(std::shared_ptr<EngineShared> shared, std::vector<std::unique_ptr<FrameWriter>> adapter,
                          std::vector<std::unique_ptr<FrameReader>> replies, bool first) {
  ReceiveLane lane(*shared, std::move(adapter), std::move(replies), first);
  lane.run();
}

void udp_receiver_thread_main(std::shared_ptr<EngineShared> shared, std::unique_ptr<FrameWriter> adapter,
                              std::unique_ptr<FrameReader> replies) {
  std::vector<std::unique_ptr<FrameWriter>> writers;
  writers.push_back(std::move(adapter));
  std::vector<std::unique_ptr<FrameReader>> readers;
  if (replies) readers.push_back(std::move(replies));
  udp_lane_thread_main(std::move(shared), std::move(writers), std::move(readers), true);
}

}  // namespace tovmira
