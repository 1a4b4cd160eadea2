// Hole punching and port prediction, on the engine thread: the punch tick per peer, the
// probes that arrive through our own relay, the waits for PRED reports and the sprays.
//
// Every function takes engine milliseconds `now` from its caller, so the whole scheme runs on
// any clock. Sends go through EngineState::probe_sink when one is set (tests), else the
// network's socket.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_loop.hpp"
#include "engine/peer_packet.hpp"

namespace tovmira {

// Probe payloads and sizes.
inline constexpr std::size_t PRED_PAYLOAD = 16;  // engine ms, "PRED", port, 2 zero bytes
inline constexpr std::size_t PRED_BUFFER = PAYLOAD_OFFSET + PRED_PAYLOAD + PACKET_TAG;

inline constexpr uint64_t ROUND_READY_AFTER_MS = 1000;  // a round runs this long before punching
inline constexpr uint64_t ROUND_READY_MAX_MS = 12000;   // punching this long without a path fails
inline constexpr uint64_t REPROBE_EVERY_MS = 5000;
inline constexpr uint64_t PRIME_ECHO_MAX_MS = 4999;
inline constexpr uint64_t RELAY_DUPLICATE_MS = 2999;
inline constexpr uint64_t PRED_WAIT_MS = 1500;
inline constexpr uint32_t IGNORED_LOG_LINES = 3;

// Our step is known, the peer has a relay (r=) and announced no step (n=).
bool peer_needs_prime(const std::optional<int32_t>& our_step, const PeerInfo& info);
// The round's IP TTL for probes to public candidates.
uint32_t round_ttl(uint64_t attempts, bool needs_prime);
// The wait after a failed round, by the failures before it.
uint64_t punch_backoff_ms(uint64_t attempts, bool needs_prime);
// The reason a round failed, from the peer's reports about us (empty without the prime).
std::string punch_diagnosis(const PeerInfo& info, std::optional<uint16_t> prime_port, std::optional<int32_t> our_step);
// Whether the peer's spray (s= about us) covered the port after our prime's.
bool spray_covers_prime(const PeerInfo& info, std::optional<uint16_t> prime_port, std::optional<int32_t> our_step);

// One datagram of the scheme: to the sink when set, else the socket; ttl 0 is the socket's own.
void send_probe_datagram(EngineState& state, std::span<const uint8_t> packet, const Endpoint& to, uint32_t ttl = 0);

void probe_peer_relay(EngineState& state, const std::shared_ptr<Peer>& peer, bool first, uint64_t now);
void send_pred(EngineState& state, const std::shared_ptr<Peer>& peer, uint16_t port, uint64_t now);
void spray_port_list(EngineState& state, const std::shared_ptr<Peer>& peer, const Endpoint& source,
                     const std::vector<uint16_t>& ports, std::string_view label, uint64_t now);
void spray_port_range(EngineState& state, const std::shared_ptr<Peer>& peer, const Endpoint& source, int32_t step,
                      uint64_t now);
// The ports a range spray walks from `from` by `step`: min(24·|step|, 64) + 1 of them, those
// below 1024 left out, stopping at either end of the port range.
std::vector<uint16_t> spray_range_ports(uint16_t from, int32_t step);
void on_probe_via_relay(EngineState& state, const std::shared_ptr<Peer>& peer, const Endpoint& source, int32_t step,
                        uint64_t now);
void on_peer_pred(EngineState& state, const std::shared_ptr<Peer>& peer, const Endpoint& source, uint16_t reported,
                  int32_t step, uint64_t now);
// The exact ports that a PRED of `reported` after a probe from `probe_port` leaves open; none
// when the report cannot be explained by the step.
std::optional<std::vector<uint16_t>> pred_exact_ports(uint16_t probe_port, uint16_t reported, int32_t step);

// A packet that our TURN server relayed in a Data indication: its XOR-PEER-ADDRESS and DATA.
void handle_relayed_packet(EngineState& state, const Endpoint& source, std::span<const uint8_t> data, uint64_t now);
// Waits for PRED reports 1500 ms old or more end in a range spray.
void expire_pred_waits(EngineState& state, uint64_t now);
// One punch tick for a peer without a live direct path.
void punch_tick(EngineState& state, const std::shared_ptr<Peer>& peer, uint64_t now);

}  // namespace tovmira
