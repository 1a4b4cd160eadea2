// The engine thread: the one owner of signalling and path state. Each turn drains MQTT events,
// waits at most 50 ms for a STUN/TURN datagram, and once a second runs the tick (network
// change, presence, broker echo, per-peer pass).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/engine_shared.hpp"
#include "engine/mqtt_client.hpp"
#include "engine/nat_check.hpp"
#include "engine/presence.hpp"
#include "engine/server_lookup.hpp"
#include "engine/turn_client.hpp"
#include "foundations/channel.hpp"

namespace tovmira {

struct TapDevice;

// Per-peer records of hole punching that presence announces (s=, x=).
struct SprayEntry {
  uint64_t at_ms = 0;
  Endpoint source;
  uint16_t first_port = 0;
  uint16_t last_port = 0;
};
struct IgnoredProbes {
  std::string reason;
  uint64_t at_ms = 0;
  uint32_t count = 0;
};
// A probe through our relay that waits for the peer's PRED report.
struct PredWait {
  uint64_t at_ms = 0;
  Endpoint source;
  int32_t step = 0;
};
// The ports a PRED report left open, for probes from `source`.
struct ExactPorts {
  Endpoint source;
  std::vector<uint16_t> ports;
};
struct RelayProbeSeen {
  uint64_t at_ms = 0;
  Endpoint source;
};
struct PrimePending {
  uint64_t at_ms = 0;
  uint32_t peer_id = 0;
};
// Where the datagrams of hole punching go when set (tests): packet, destination, TTL (0: the
// socket's own).
using ProbeSink = std::function<void(std::span<const uint8_t>, const Endpoint&, uint32_t)>;

// The last CreatePermission for our own public address (the prime of hole punching).
struct OwnPermission {
  Ipv4 public_ip;
  Endpoint relayed;
  EngineInstant at{};
};

struct EngineState {
  ChannelPtr<MqttCommand> mqtt_tx;
  ChannelPtr<MqttEvent> mqtt_events;
  ChannelPtr<StunDatagram> stun_rx;
  std::shared_ptr<EngineShared> engine_shared;
  std::shared_ptr<SharedStatus> net_status;
  // Re-addresses the adapter after a virtual-address collision; set by network start.
  std::function<std::expected<void, std::string>(Ipv4, uint8_t)> set_address;

  std::string base_topic;
  std::string device_name;
  PresenceSelf self;
  VirtualAddress address;
  MacAddress adapter_mac{};  // zero: unknown, our address is not announced
  uint16_t udp_port = 0;
  uint32_t default_ttl = 64;
  std::optional<EngineInstant> presence_hold_until;

  std::string stun_host;                // empty: no STUN
  std::optional<Endpoint> stun_server;  // once `stun_host` resolved
  // Server names and their addresses; the TURN client is made once `turn_host` resolves, the
  // NAT check runs once two of `nat_check_names` have.
  ServerLookups lookups;
  std::string turn_host;  // empty: no TURN
  std::string turn_user;
  std::string turn_pass;
  std::vector<std::string> nat_check_names;
  std::optional<EngineInstant> turn_unanswered_since;
  std::optional<TransactionId> keepalive_txid;
  std::optional<EngineInstant> keepalive_sent_at;
  std::optional<EngineInstant> unanswered_since;
  std::optional<Endpoint> public_addr;
  std::optional<Endpoint> public_candidate;  // a new public address seen once, waiting for a second answer
  IgnoredAnswers ignored_answers;            // STUN answers already logged as not ours
  std::vector<NatCheckServer> nat_check_servers;
  std::optional<NatCheck> running_nat_check;
  bool nat_check_due = true;
  std::optional<int32_t> nat_step;
  std::optional<Ipv4> step_public_ip;  // the address the step was measured on
  std::optional<TurnClient> turn_client;  // none without a TURN server
  std::optional<OwnPermission> own_permission;
  // Port mapping: results of the mapping thread (absent when `port_mapping` is off), the last
  // result and the last remark about it.
  ChannelPtr<std::optional<Endpoint>> mapping_rx;
  std::optional<Endpoint> router_mapping;
  std::string mapping_message;
  std::optional<Endpoint> open_addr;
  std::optional<Endpoint> local_endpoint;
  std::vector<Endpoint> lan_endpoints;  // only while no route toward the Internet exists

  bool presence_dirty = true;
  std::optional<EngineInstant> last_publish_at;
  bool mqtt_online = false;
  std::string broker_name;  // host:port, for the texts
  // The lone device's hint: the first broker connection, and whether anyone appeared or the
  // hint was given.
  std::optional<EngineInstant> first_connected_at;
  bool peer_appeared = false;
  bool lone_hint_given = false;
  std::optional<EngineInstant> echo_since;
  uint16_t voice_port_seen = 0;

  // Our TURN allocation's relayed address: turn_client's, mirrored by the relay steps.
  std::optional<Endpoint> relayed_addr;

  // Hole punching, per peer id.
  std::optional<PrimePending> prime_pending;
  std::map<uint32_t, uint16_t> prime_ports;
  std::map<uint32_t, PredWait> pred_waits;
  std::map<uint32_t, ExactPorts> exact_ports;
  PresenceMemory presence_memory;
  std::map<uint32_t, SprayEntry> spray_record;
  std::map<uint32_t, IgnoredProbes> ignored_probes;
  std::map<uint32_t, RelayProbeSeen> relay_probe_seen;
  ProbeSink probe_sink;

  std::optional<EngineInstant> last_tick;
  uint64_t last_keepalive_ms = 0;  // engine ms of the last keepalive round
  uint64_t last_mac_sweep_ms = 0;  // engine ms of the last MAC age sweep
};

inline constexpr uint64_t KEEPALIVE_ROUND_MS = 5000;
inline constexpr auto PRESENCE_REPUBLISH = std::chrono::seconds(120);
static_assert(2 * PRESENCE_REPUBLISH < std::chrono::seconds(PRESENCE_MAX_AGE_S),
              "a running device's presence must never look too old");
inline constexpr auto BROKER_ECHO_WAIT = std::chrono::seconds(8);
inline constexpr auto LONE_DEVICE_WAIT = std::chrono::seconds(60);
inline constexpr const char* LONE_DEVICE_HINT =
    "no other device on this network yet: the others need the same secret and topic";

void engine_thread_main(EngineState state);
void engine_run(EngineState& state);

// Single steps, for the loop and for tests.
void engine_handle_mqtt_event(EngineState& state, MqttEvent event);
void engine_tick(EngineState& state);
void engine_peer_pass(EngineState& state);
void publish_presence(EngineState& state);
void reset_after_network_change(EngineState& state, bool full);
// The open address (o=) from the router's mapping and our public address; logs its remarks.
void evaluate_port_mapping(EngineState& state);
// Takes every waiting port-mapping result.
void take_mapping_results(EngineState& state);
// A NAT check is wanted or running (presence holds back n= meanwhile).
bool nat_check_pending(const EngineState& state);
// The TURN server's view of our address, when a relay client has one.
std::optional<Endpoint> turn_mapped(const EngineState& state);
// Our candidates while no route toward the Internet exists (a LAN without a router): the
// interfaces' addresses, the adapter's own subnet left out, at most MAX_LAN_CANDIDATES.
std::vector<Endpoint> lan_candidates(const std::vector<Ipv4>& addresses, const VirtualAddress& own, uint16_t port);
inline constexpr std::size_t MAX_LAN_CANDIDATES = 8;
// A broker failure as it is logged and shown: "MQTT {broker}: {why}".
std::string broker_failure_text(std::string_view broker, std::string_view why);
// Once, when nobody appeared LONE_DEVICE_WAIT after the first broker connection: the hint in
// the log and the status, which a device that appears later clears.
void lone_device_step(EngineState& state, EngineInstant now);
// The echo check's text for a base topic.
std::string broker_echo_error(std::string_view base_topic);

}  // namespace tovmira
