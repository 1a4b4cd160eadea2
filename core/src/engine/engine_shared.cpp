#include "engine/engine_shared.hpp"

#include <algorithm>

namespace tovmira {

namespace {

// A refresh at most once a second keeps the frame path to a load.
constexpr uint64_t MAC_REFRESH_MS = 1000;

void drop_owned(MacTable& table, uint32_t peer_id, const MacAddress& mac) {
  auto it = table.owned.find(peer_id);
  if (it == table.owned.end()) return;
  std::erase(it->second, mac);
  if (it->second.empty()) table.owned.erase(it);
}

}  // namespace

void mac_learn(MacTable& table, const MacAddress& mac, uint32_t peer_id, uint64_t now_ms) {
  {
    std::shared_lock lock(table.mu);
    auto it = table.macs.find(mac);
    if (it != table.macs.end() && it->second.peer_id == peer_id) {
      if (elapsed_ms(now_ms, it->second.seen_ms.load(std::memory_order_relaxed)) >= MAC_REFRESH_MS)
        it->second.seen_ms.store(now_ms, std::memory_order_relaxed);
      return;
    }
  }
  std::unique_lock lock(table.mu);
  if (auto it = table.macs.find(mac); it != table.macs.end()) {
    if (it->second.peer_id == peer_id) return;
    drop_owned(table, it->second.peer_id, mac);
    table.macs.erase(it);
  }
  auto& mine = table.owned[peer_id];
  if (mine.size() >= MACS_PER_PEER) {
    auto oldest = std::min_element(mine.begin(), mine.end(), [&](const MacAddress& a, const MacAddress& b) {
      return table.macs.at(a).seen_ms.load(std::memory_order_relaxed) <
             table.macs.at(b).seen_ms.load(std::memory_order_relaxed);
    });
    table.macs.erase(*oldest);
    mine.erase(oldest);
  }
  mine.push_back(mac);
  table.macs.try_emplace(mac, peer_id, now_ms);
}

std::optional<uint32_t> mac_owner(const MacTable& table, const MacAddress& mac) {
  std::shared_lock lock(table.mu);
  auto it = table.macs.find(mac);
  if (it == table.macs.end()) return std::nullopt;
  return it->second.peer_id;
}

void mac_forget_peer_locked(MacTable& table, uint32_t peer_id) {
  auto it = table.owned.find(peer_id);
  if (it == table.owned.end()) return;
  for (const auto& mac : it->second) table.macs.erase(mac);
  table.owned.erase(it);
}

std::size_t mac_expire(MacTable& table, uint64_t now_ms) {
  auto stale = [&](const MacEntry& e) {
    return elapsed_ms(now_ms, e.seen_ms.load(std::memory_order_relaxed)) > MAC_MAX_AGE_MS;
  };
  {
    // Most sweeps find nothing: look first without holding the packet threads off.
    std::shared_lock lock(table.mu);
    if (std::none_of(table.macs.begin(), table.macs.end(), [&](const auto& kv) { return stale(kv.second); }))
      return 0;
  }
  std::unique_lock lock(table.mu);
  std::size_t gone = 0;
  for (auto it = table.macs.begin(); it != table.macs.end();) {
    if (stale(it->second)) {
      drop_owned(table, it->second.peer_id, it->first);
      it = table.macs.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  return gone;
}

uint64_t ms_between(EngineInstant start, EngineInstant now) {
  if (now <= start) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::shared_ptr<Peer> find_peer(const EngineShared& shared, uint32_t peer_id) {
  std::shared_lock lock(shared.peers.mu);
  auto it = shared.peers.peers.find(peer_id);
  if (it == shared.peers.peers.end()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<Peer>> peer_snapshot(const PeerTable& table) {
  std::shared_lock lock(table.mu);
  std::vector<std::shared_ptr<Peer>> out;
  out.reserve(table.peers.size());
  for (const auto& [id, peer] : table.peers) out.push_back(peer);
  return out;
}

NetworkStatus status_snapshot(const SharedStatus& shared) {
  std::lock_guard lock(shared.mu);
  return shared.status;
}

PeerInfo peer_info_clone(const Peer& peer) {
  std::lock_guard lock(peer.info_mu);
  return peer.info;
}

}  // namespace tovmira
