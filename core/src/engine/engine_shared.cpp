#include "engine/engine_shared.hpp"

namespace tovmira {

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
