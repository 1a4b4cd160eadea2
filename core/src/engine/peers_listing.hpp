// The `peers` reply: one line per peer, nine TAB-separated fields:
// name, virtual IP, RTT ms, state (connecting/relay/direct/lan), version, bytes received,
// bytes sent, os/arch, voice port.
#pragma once
#include <cstdint>
#include <string>

#include "engine/engine_shared.hpp"
#include "engine/peer.hpp"

namespace tovmira {

// Takes the peer's info lock, then its link lock, one after the other.
std::string format_peer_line(const Peer& peer, uint64_t now_ms);
// All lines under the table's read lock, sorted by byte order, joined by '\n'; empty for none.
std::string peers_listing_at(const PeerTable& table, uint64_t now_ms);
std::string peers_listing(const EngineShared& shared);

// How many peers the table holds, and how many of them are on a live direct (or LAN) path.
struct PeerCounts {
  std::size_t peers = 0;
  std::size_t direct = 0;
};
PeerCounts peer_counts_at(const PeerTable& table, uint64_t now_ms);

}  // namespace tovmira
