// Probes to one peer, sent by the engine thread.
#pragma once
#include <cstdint>
#include <memory>

namespace tovmira {

struct EngineState;
struct Peer;

// Mode 0: keepalive of a live direct path; 1: after a presence and between rounds; 2: round
// start and re-probes, public candidates with `ttl`; 3: public candidates with the normal TTL.
// One sealed probe for all sends of a call; send errors are ignored.
void send_probes_to_peer(EngineState& state, const std::shared_ptr<Peer>& peer, int mode, uint32_t ttl);

}  // namespace tovmira
