// Records shared by a running network's threads: EngineShared (socket, peer table, MAC table,
// counters, stop flag) and NetworkStatus (what `status` reports).
//
// Locks, always in this order: the peer table before the MAC table, the peer table before a
// peer's own mutexes. Only the engine thread takes a peer's punch mutex; every other thread
// holds at most one of a peer's mutexes at a time. No lock is held while sealing or sending.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/peer.hpp"
#include "foundations/channel.hpp"
#include "foundations/crypto.hpp"
#include "foundations/net.hpp"
#include "platform/udp_socket.hpp"

namespace tovmira {

using EngineClock = std::chrono::steady_clock;
using EngineInstant = EngineClock::time_point;

// "now minus then" of engine milliseconds, 0 when then is later (clocks read on other threads
// may be a step ahead of ours).
constexpr uint64_t elapsed_ms(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }
// Whole milliseconds from `start` to `now`, 0 when now is before start.
uint64_t ms_between(EngineInstant start, EngineInstant now);

using MacAddress = std::array<uint8_t, 6>;
struct MacHash {
  std::size_t operator()(const MacAddress& m) const noexcept {
    uint64_t v = 0;
    for (uint8_t b : m) v = (v << 8) | b;
    return std::hash<uint64_t>{}(v);
  }
};

// Peer id -> peer. Ordered so walks and logs are deterministic.
struct PeerTable {
  mutable std::shared_mutex mu;
  std::map<uint32_t, std::shared_ptr<Peer>> peers;
};
// Unicast MAC -> peer id, learnt from received frames. A peer owns at most MACS_PER_PEER of
// them (the one seen longest ago makes room), and one not seen for MAC_MAX_AGE_MS is forgotten,
// so a peer that makes up source addresses cannot grow the table.
inline constexpr std::size_t MACS_PER_PEER = 64;
inline constexpr uint64_t MAC_MAX_AGE_MS = 300000;
struct MacEntry {
  explicit MacEntry(uint32_t peer_id, uint64_t now_ms) : peer_id(peer_id), seen_ms(now_ms) {}
  uint32_t peer_id;
  std::atomic<uint64_t> seen_ms;  // refreshed under the read lock
};
struct MacTable {
  mutable std::shared_mutex mu;
  std::unordered_map<MacAddress, MacEntry, MacHash> macs;
  std::unordered_map<uint32_t, std::vector<MacAddress>> owned;  // peer id -> its MACs
};

// Notes that `mac` sits behind `peer_id` (taking it from another peer when it moved). Takes the
// table's read lock, and its write lock only for a new or moved address.
void mac_learn(MacTable& table, const MacAddress& mac, uint32_t peer_id, uint64_t now_ms);
// The peer behind `mac`, under the read lock.
std::optional<uint32_t> mac_owner(const MacTable& table, const MacAddress& mac);
// Forgets every MAC of the peer; the caller holds the write lock.
void mac_forget_peer_locked(MacTable& table, uint32_t peer_id);
// Forgets what was not seen for MAC_MAX_AGE_MS; returns how many went.
std::size_t mac_expire(MacTable& table, uint64_t now_ms);

// A STUN or TURN datagram handed from the UDP receiver to the engine.
struct StunDatagram {
  Endpoint from;
  Bytes data;
};
// An outsider decides how many arrive: the channel drops when full.
inline constexpr std::size_t STUN_CHANNEL_CAPACITY = 256;

struct ReceiveRing;

// The STUN server and the NAT-check servers whose answers the engine may take (the TURN
// server counts besides): anyone can send datagrams that look like STUN.
inline constexpr std::size_t STUN_SOURCES_MAX = 4;

// Adapter queues a network uses at most (one TAP reader each).
inline constexpr std::size_t MAX_ADAPTER_QUEUES = 8;
// Receive lanes a network runs at most.
inline constexpr std::size_t MAX_RECEIVE_LANES = 4;

// An optional IPv4 socket address that one thread sets and others read without a lock.
class AtomicEndpoint {
 public:
  AtomicEndpoint() = default;
  explicit AtomicEndpoint(std::optional<Endpoint> ep) { store(ep); }
  void store(std::optional<Endpoint> ep) {
    v_.store(ep ? (uint64_t{1} << 48) | (uint64_t{ep->ip.value} << 16) | ep->port : 0, std::memory_order_release);
  }
  std::optional<Endpoint> load() const {
    const uint64_t v = v_.load(std::memory_order_acquire);
    if (!v) return std::nullopt;
    return Endpoint{Ipv4{uint32_t(v >> 16)}, uint16_t(v)};
  }

 private:
  std::atomic<uint64_t> v_{0};
};

struct EngineShared {
  EngineShared(UdpSocket socket, const Key32& send_key, uint32_t peer_id, std::optional<Endpoint> turn_server,
               ChannelPtr<StunDatagram> stun_tx, std::shared_ptr<std::atomic<bool>> stop)
      : start(EngineClock::now()),
        turn_server_at(turn_server),
        socket(std::move(socket)),
        stop(std::move(stop)),
        send_key(send_key),
        stun_tx(std::move(stun_tx)),
        peer_id(peer_id) {}
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  const EngineInstant start;
  // Our TURN server: set by the engine once its name resolves, read per datagram.
  AtomicEndpoint turn_server_at;
  std::optional<Endpoint> turn_server() const { return turn_server_at.load(); }
  const UdpSocket socket;
  const std::shared_ptr<std::atomic<bool>> stop;
  const Key32 send_key;
  std::atomic<uint64_t> tx_seq{0};
  PeerTable peers;
  MacTable macs;
  std::mutex stun_tx_mu;
  ChannelPtr<StunDatagram> stun_tx;  // under stun_tx_mu
  const uint32_t peer_id;
  std::atomic<uint32_t> voice_port{0};  // a u16 value, 0 when none
  std::atomic<bool> adapter_failed{false};
  // Frames read from the adapter that could not be sent (no TCP segmentation for their kind,
  // too long, bad checksum offsets).
  std::atomic<uint64_t> unsendable_frames{0};
  // Per adapter queue, held by the one thread that is taking frames from it and sending them
  // (its TAP reader, or a receive lane for a reply it finds queued), so frames leave as read.
  std::array<std::atomic<bool>, MAX_ADAPTER_QUEUES> tap_taken{};
  // Several threads send sealed batches: each takes its sequence numbers and a ticket under
  // seq_taken and sends when send_serving reaches its ticket, so packets leave in sequence
  // order, as the receiver's 64-packet window needs.
  std::atomic<bool> seq_taken{false};
  uint64_t send_tickets = 0;  // under seq_taken
  std::atomic<uint64_t> send_serving{0};
  // Held by the one thread that is receiving from the socket and writing to the adapter (the
  // UDP receiver, or the TAP reader watching for an answer), so datagrams are written as received.
  std::atomic<bool> rx_taken{false};
  // The receive lanes (one unless set before the threads start) and their shared ring,
  // made on first use.
  std::size_t receive_lanes = 1;
  std::once_flag rx_ring_once;
  std::shared_ptr<ReceiveRing> rx_ring;
  // Frames are taken from the adapter in batches and answers picked up by the receive side;
  // off: one frame per read, as where the adapter cannot be tried. Set before the threads start.
  bool batching = true;

  // Set by the engine as server names resolve; read per STUN-like datagram.
  std::array<AtomicEndpoint, STUN_SOURCES_MAX> stun_sources;
  bool from_asked_server(const Endpoint& from) const {
    if (turn_server() == from) return true;
    for (const auto& s : stun_sources)
      if (s.load() == from) return true;
    return false;
  }
  void set_stun_sources(const std::vector<Endpoint>& servers) {
    for (std::size_t i = 0; i < stun_sources.size(); ++i)
      stun_sources[i].store(i < servers.size() ? std::optional<Endpoint>(servers[i]) : std::nullopt);
  }

  bool stopping() const { return stop->load(std::memory_order_relaxed); }
  // Engine milliseconds now.
  uint64_t now_ms() const { return ms_between(start, EngineClock::now()); }
};

// A new reference to the peer with this id, under the table's read lock.
std::shared_ptr<Peer> find_peer(const EngineShared& shared, uint32_t peer_id);
// References to every peer, taken under the read lock (walks work on this snapshot).
std::vector<std::shared_ptr<Peer>> peer_snapshot(const PeerTable& table);

struct NetworkStatus {
  std::string mqtt_error;
  std::string nat;
  std::string stun_error;
  std::string name;
  std::string iface;
  std::optional<Endpoint> open;
  std::optional<Endpoint> public_addr;  // reported as `public`
  std::optional<Endpoint> relay;
  bool mqtt_connected = false;
  bool stun_configured = false;
  bool broker_echo_ok = false;
  bool stun_answered = false;
  std::optional<Ipv4> ip;
  // Set when the adapter could not be moved to a new virtual address after a collision;
  // cleared by the next successful move. `status` shows it when no MQTT or STUN error is set.
  std::string address_error;
  // "cannot resolve {host}" while the TURN server, or the NAT check's second server, waits
  // for its name; shown after the STUN text.
  std::string lookup_error;
  std::string broker;  // the MQTT broker as host:port
  // "no other device on this network yet: ..." while nobody appeared after the broker connection.
  std::string hint;
};

struct SharedStatus {
  mutable std::mutex mu;
  NetworkStatus status;
};

// A plain copy taken under the mutex.
NetworkStatus status_snapshot(const SharedStatus& shared);

}  // namespace tovmira
