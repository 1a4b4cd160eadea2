// Probes to one peer, sent by the engine thread.
#pragma once
#include <array>
#include <cstdint>
#include <memory>

#include "engine/engine_shared.hpp"
#include "foundations/net.hpp"

namespace tovmira {

struct EngineState;
struct Peer;

// Mode 0: keepalive of a live direct path; 1: after a presence and between rounds; 2: round
// start and re-probes, public candidates with `ttl`; 3: public candidates with the normal TTL.
// One sealed probe for all sends of a call; send errors are ignored.
void send_probes_to_peer(EngineState& state, const std::shared_ptr<Peer>& peer, int mode, uint32_t ttl);

// A gratuitous ARP request: broadcast, from `mac`, sender and target address both `ip`.
inline constexpr std::size_t ARP_FRAME_SIZE = 42;
std::array<uint8_t, ARP_FRAME_SIZE> arp_announcement(const MacAddress& mac, Ipv4 ip);
// Our address and MAC as a frame to the peer, over its live direct path, else its relay, so
// that its ARP cache learns a MAC that changed. False when it has no path yet.
bool announce_address_to_peer(EngineState& state, const std::shared_ptr<Peer>& peer);

}  // namespace tovmira
