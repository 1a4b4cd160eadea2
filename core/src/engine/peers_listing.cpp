#include "engine/peers_listing.hpp"

#include <algorithm>
#include <shared_mutex>
#include <vector>

#include "foundations/text.hpp"

namespace tovmira {

namespace {
constexpr uint64_t HEARD_MS = 30000;
constexpr uint64_t DIRECT_LIVE_MS = 6000;
}  // namespace

namespace {
// Under the peer's link lock.
const char* path_state(const Peer& peer, uint64_t now_ms) {
  if (elapsed_ms(now_ms, peer.last_rx_ms.load(std::memory_order_relaxed)) >= HEARD_MS) return "connecting";
  if (!peer.link.direct || elapsed_ms(now_ms, peer.link.last_direct_ms) >= DIRECT_LIVE_MS) return "relay";
  return peer.link.lan ? "lan" : "direct";
}
}  // namespace

std::string format_peer_line(const Peer& peer, uint64_t now_ms) {
  PeerInfo info = peer_info_clone(peer);
  std::string state;
  uint32_t rtt = 0;
  uint64_t rx, tx;
  {
    std::lock_guard lock(peer.link_mu);
    state = path_state(peer, now_ms);
    if (state != "connecting") rtt = peer.rtt_ms.load(std::memory_order_relaxed);
    rx = peer.rx_bytes.load(std::memory_order_relaxed);
    tx = peer.tx_bytes.load(std::memory_order_relaxed);
  }
  return strf("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", info.name, info.virtual_ip ? to_string(*info.virtual_ip) : "",
              rtt, state, info.version, rx, tx, info.os,
              info.voice_port ? std::to_string(info.voice_port) : std::string());
}

std::string peers_listing_at(const PeerTable& table, uint64_t now_ms) {
  std::vector<std::string> lines;
  {
    std::shared_lock lock(table.mu);
    lines.reserve(table.peers.size());
    for (const auto& [id, peer] : table.peers) lines.push_back(format_peer_line(*peer, now_ms));
  }
  std::sort(lines.begin(), lines.end());  // equal lines are identical: no need for stability
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

PeerCounts peer_counts_at(const PeerTable& table, uint64_t now_ms) {
  PeerCounts n;
  std::shared_lock lock(table.mu);
  for (const auto& [id, peer] : table.peers) {
    ++n.peers;
    std::lock_guard link(peer->link_mu);
    const std::string_view state = path_state(*peer, now_ms);
    n.direct += state == "direct" || state == "lan";
  }
  return n;
}

std::string peers_listing(const EngineShared& shared) { return peers_listing_at(shared.peers, shared.now_ms()); }

}  // namespace tovmira
