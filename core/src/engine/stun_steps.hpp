// The engine's STUN and TURN work: STUN server resolution and keepalive, the running NAT
// check, the relay client's maintenance and release, and the dispatch of every STUN datagram
// that the UDP receiver hands over. Engine thread only; `now` comes from the caller, so tests
// drive it on their own clock.
#pragma once
#include <optional>
#include <string_view>

#include "engine/engine_loop.hpp"

namespace tovmira {

inline constexpr auto STUN_NO_ANSWER_AFTER = std::chrono::seconds(8);
inline constexpr auto STUN_KEEPALIVE_SEARCHING = std::chrono::seconds(3);
inline constexpr auto STUN_KEEPALIVE_KNOWN = std::chrono::seconds(60);
inline constexpr auto NAT_CHECK_RESEND = std::chrono::seconds(1);
inline constexpr auto NAT_CHECK_LONGEST = std::chrono::milliseconds(3500);
inline constexpr auto OWN_PERMISSION_EVERY = std::chrono::seconds(120);
// How long the exit waits for the release's answer (within the stop's 3 s).
inline constexpr auto TURN_RELEASE_WAIT = std::chrono::milliseconds(1500);

// Logs and stores the text when it differs from the status's stun_error.
void set_stun_error(SharedStatus& status, std::string_view text);

// Tick steps: STUN resolution, no-answer text, keepalive.
void stun_keepalive_step(EngineState& state, EngineInstant now);
// Tick step: start, resend or finish the NAT check.
void nat_check_step(EngineState& state, EngineInstant now);
// Tick step: relay maintenance with the peers' bind targets and our own permission.
void turn_maintenance_step(EngineState& state, EngineInstant now);
// True when a peer whose only path is our relay channel has been silent for more than
// TURN_RELAY_SILENT_MS: then turn_maintenance_step asks the server about our allocation.
bool relay_peer_silent(const PeerTable& table, uint64_t now_ms);
// A datagram from the STUN channel.
void dispatch_stun_datagram(EngineState& state, const StunDatagram& d, EngineInstant now);
// Every turn: unanswered TURN requests go out again on their RTO.
void turn_retransmit_step(EngineState& state, EngineInstant now);
// At exit: the allocation is given back, waiting a moment for the answer (a 438 gets its retry).
void turn_exit_step(EngineState& state, EngineInstant now);
// The relay client's part of a reset after a network change.
void turn_network_reset(EngineState& state);
// What presence needs of the relay client.
PresenceHooks relay_presence_hooks(EngineState& state, PresenceHooks hooks);
void relay_presence_fields(const EngineState& state, PresenceInput& in);

}  // namespace tovmira
