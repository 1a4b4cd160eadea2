// One remote device: what its presence announced (PeerInfo), its path (LinkState), its
// hole-punching round (PunchState) and its receive window, each behind its own mutex.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/replay_window.hpp"
#include "foundations/crypto.hpp"
#include "foundations/datadir.hpp"
#include "foundations/net.hpp"

namespace tovmira {

using SessionId = std::array<uint8_t, 16>;

// The parsed content of one presence; replaced whole by each accepted presence.
struct PeerInfo {
  std::string name;                 // cleaned, never empty
  std::vector<Endpoint> candidates;  // c=, in order, no duplicates
  std::string version;              // ver=
  std::string os;                   // os=
  std::vector<Endpoint> open_addresses;  // o=, reachable from outside only, no duplicates
  std::vector<std::pair<uint32_t, std::string>> endpoint_tags;  // k=
  std::string spray_report;    // s= about us: "probe port:first-last"
  std::string relay_report;    // w= about us
  std::string ignored_report;  // x= about us
  std::optional<int32_t> nat_step;  // n=, 1 <= |step| <= 16
  std::optional<Endpoint> relay;    // r=
  uint64_t spray_report_age_s = 0;
  uint16_t voice_port = 0;  // m=
  std::optional<Ipv4> virtual_ip;  // ip=
  bool sends_pred = false;  // e=1
  bool operator==(const PeerInfo&) const = default;
};

struct LinkState {
  std::optional<Endpoint> direct;  // confirmed direct address
  uint64_t last_direct_ms = 0;     // last receive over `direct`
  std::optional<uint16_t> relay_channel;  // confirmed TURN channel to the peer's relay
  bool lan = false;                // `direct` is one of its announced LAN candidates
};

// Hole-punching round; all zero is the initial state.
struct PunchState {
  bool active = false;
  uint64_t round_start_ms = 0;
  bool ready = false;
  uint64_t ready_ms = 0;
  uint64_t attempts = 0;
  uint64_t next_attempt_ms = 0;
  uint64_t last_reprobe_ms = 0;
};

struct Peer {
  Peer(uint32_t peer_id, const DeviceId& device_id, const SessionId& session_id, const Key32& key, PeerInfo info,
       uint64_t now_ms, uint64_t presence_time)
      : info(std::move(info)),
        key(key),
        session_id(session_id),
        device_id(device_id),
        last_presence_ms(now_ms),
        created_ms(now_ms),
        peer_id(peer_id),
        presence_time(presence_time) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  mutable std::mutex info_mu;
  PeerInfo info;  // under info_mu
  std::mutex punch_mu;  // engine thread only
  PunchState punch;  // under punch_mu
  // Its probes that came through our relay, apart from the data window; under punch_mu.
  ReplayWindow relayed_replay;
  const Key32 key;   // its packet key for this run
  const SessionId session_id;
  const DeviceId device_id;
  std::mutex replay_mu;
  ReplayWindow replay;  // under replay_mu
  mutable std::mutex link_mu;
  LinkState link;  // under link_mu
  std::atomic<uint64_t> last_rx_ms{0};        // engine ms of the last packet received
  std::atomic<uint64_t> last_presence_ms{0};  // engine ms of the last presence accepted
  const uint64_t created_ms;  // engine ms when this record was made
  std::atomic<uint64_t> rx_bytes{0};
  std::atomic<uint64_t> tx_bytes{0};
  const uint32_t peer_id;
  std::atomic<uint32_t> rtt_ms{0};
  // Unix seconds (`t=`) of the last presence accepted; engine thread only. An older presence
  // never replaces this peer.
  uint64_t presence_time = 0;
  // An empty presence came while its path was alive; cleared by its next presence. Engine
  // thread only.
  bool leaving = false;
  // Our virtual address as last announced to it (a gratuitous ARP); engine thread only.
  std::optional<Ipv4> announced_ip;
};

// A copy of the peer's info, taken under its lock.
PeerInfo peer_info_clone(const Peer& peer);

}  // namespace tovmira
