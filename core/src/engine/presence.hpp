// The sealed, retained presence: building its text, reading it, and what an accepted presence
// does to the peer table. All of it runs on the engine thread.
//
// Text: "key=value\n" lines in a fixed order (v, id, sid, name, ip, ver, os, t, c..., r, n+e,
// o, m, k, s..., x..., w...), sealed whole with aead_seal under the network key. An empty
// retained message on a presence topic means the device has left.
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/peer.hpp"
#include "foundations/crypto.hpp"
#include "foundations/datadir.hpp"
#include "foundations/net.hpp"

namespace tovmira {

inline constexpr uint32_t PRESENCE_PROTOCOL = 1;
// A running device republishes every 120 s: an older presence is one it no longer stands by
// (a replay, or a device that is gone). Two rounds and a minute for a slow broker and clocks.
inline constexpr uint64_t PRESENCE_MAX_AGE_S = 300;
inline constexpr uint64_t PEER_TIMEOUT_MS = 300000;
// An empty presence drops a peer at once only when no authenticated packet came from it for
// longer than a keepalive round; a broker that stops publishes every client's will, and peers
// that still talk directly must keep talking. Such a peer is leaving, and goes once its path
// has been silent this long.
inline constexpr uint64_t LEAVING_SILENCE_MS = 6000;
// What one peer may make us probe, and how many peers a network holds: the first announced
// addresses are kept, the rest dropped.
inline constexpr std::size_t MAX_CANDIDATES = 16;
inline constexpr std::size_t MAX_OPEN_ADDRESSES = 4;
inline constexpr std::size_t MAX_PEERS = 1024;
// A new session of a known device with an older t= (its clock ran behind the old one's) takes
// over once the stored session has shown no sign of life for this long.
inline constexpr uint64_t SESSION_SILENT_MS = 10000;
// A session that left or timed out is remembered this long after its newest t= (it may come
// back with a newer presence, and its old packets must stay refused).
inline constexpr uint64_t RETIRED_SESSION_KEEP_S = 3600;
// Removed and replaced sessions remembered at most (the oldest t= goes first).
inline constexpr std::size_t MAX_RETIRED_SESSIONS = 2 * MAX_PEERS;
// Lines about presences that do not decrypt: at most this many a minute, then a count.
inline constexpr uint32_t UNDECRYPTABLE_LINES_PER_MINUTE = 10;
inline constexpr uint64_t LOG_WINDOW_MS = 60000;
// Spray and ignored-probe records are announced while younger than this.
inline constexpr uint64_t PUNCH_REPORT_MAX_AGE_MS = 120000;

// s=: what we sprayed for a peer.
struct SprayLine {
  uint32_t peer_id = 0;
  uint16_t probe_port = 0;  // source port of its probe
  uint16_t first_port = 0;
  uint16_t last_port = 0;
  uint64_t age_ms = 0;
};
// x=: its probes we ignored.
struct IgnoredLine {
  uint32_t peer_id = 0;
  uint32_t count = 0;
  std::string reason;
  uint64_t age_ms = 0;
};
// w=: our relay's permission for its probes: "ok", "waiting", "none" or "no relay".
struct PermissionLine {
  uint32_t peer_id = 0;
  std::string permission;
};

// Everything one presence announces; the engine fills what it knows.
struct PresenceInput {
  DeviceId device_id{};
  SessionId session_id{};
  std::string name;
  Ipv4 virtual_ip;
  std::string version;  // app.version
  std::string os;       // os_arch_word()
  uint64_t unix_time_s = 0;
  std::optional<Endpoint> local_endpoint;  // c= 1st
  std::vector<Endpoint> lan_endpoints;     // c= next: set only when no route toward the Internet exists
  std::optional<Endpoint> public_addr;     // c= 2nd (STUN)
  std::optional<Endpoint> turn_mapped;     // c= 3rd (only with a TURN server)
  std::optional<Endpoint> relayed;         // r= (TURN allocation)
  // n= and e=1; the engine leaves it empty while a NAT check is due or running.
  std::optional<int32_t> nat_step;
  std::optional<Endpoint> open_addr;  // o=
  uint16_t voice_port = 0;            // m= when not 0
  std::string endpoint_tags;          // k= value (peer_endpoint_tags), none when empty
  std::vector<SprayLine> spray;       // s=, entries 120000 ms or older are skipped
  std::vector<IgnoredLine> ignored;   // x=, likewise
  std::vector<PermissionLine> permissions;  // w= (relay_permission_lines)
};

std::string build_presence_text(const PresenceInput& in);
// nonce | ciphertext | tag under the network key.
Bytes seal_presence(const Key32& network_key, std::string_view text);

// What a presence text says, before the checks of handle_presence.
struct ParsedPresence {
  PeerInfo info;
  std::string id;   // id= as written
  std::string sid;  // sid= as written
  uint64_t t = 0;   // 0 when missing or unparsable
  uint32_t protocol = 0;  // v=, 0 when missing or unparsable
  std::size_t dropped_addresses = 0;  // c= and o= beyond the caps
};
// Never fails; `own_peer_id` selects the s=, w= and x= lines that concern this device.
ParsedPresence parse_presence_text(std::string_view text, uint32_t own_peer_id);
// Opens and parses; none when the payload does not open under the key.
std::optional<ParsedPresence> open_presence(const Key32& network_key, ByteView payload, uint32_t own_peer_id);
// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(ByteView bytes);
// A peer's text as it may reach logs, terminals and TAB-separated listings: every control
// character (below U+0020, U+007F, U+0080 to U+009F) becomes '?'. Takes valid UTF-8.
std::string printable_text(std::string_view text);

// k= value: items "hex id:text"; items without ':' or with a bad id are skipped.
std::vector<std::pair<uint32_t, std::string>> parse_endpoint_tags(std::string_view value);
// First 8 hex digits of SHA-256 over the public (not private) endpoints, sorted, unique, ','.
std::string endpoint_fingerprint(const std::vector<Endpoint>& endpoints);
// Our k= value: one "%08x:fingerprint" per peer with an active punch round, joined by ','.
std::string peer_endpoint_tags(const PeerTable& table);
// True when the peer's k= holds our peer id with the fingerprint of public_addr and (with a
// TURN server) the TURN mapped address.
bool peer_knows_our_endpoints(std::optional<Endpoint> public_addr, std::optional<Endpoint> turn_mapped,
                              uint32_t own_peer_id, const Peer& peer);

// A TURN channel binding as the relay client holds it.
struct TurnBinding {
  uint16_t channel = 0;
  bool confirmed = false;
};
using TurnBindingLookup = std::function<std::optional<TurnBinding>(const Endpoint&)>;

// The first candidate whose address is not private (0.0.0.0 and 100.64/10 count as not).
std::optional<Endpoint> first_public_candidate(const PeerInfo& info);
// Every announced relay address, in table order.
std::vector<Endpoint> peer_relay_addresses(const PeerTable& table);
// Per peer: its relay when present, and with n= its first public candidate.
std::vector<Endpoint> peer_bind_targets(const PeerTable& table);
// w= lines: one per peer that announced n=. Call only with a TURN server configured.
std::vector<PermissionLine> relay_permission_lines(const PeerTable& table, bool has_allocation,
                                                   const TurnBindingLookup& binding);

// This device's own address state, kept by the engine.
struct VirtualAddress {
  Ipv4 ip;
  uint32_t attempt = 0;
  bool fixed = false;  // from the `ip` setting: never moves
  Ipv4 subnet;
  uint8_t prefix = 16;
};

// This run's identity.
struct PresenceSelf {
  Key32 network_key{};
  DeviceId device_id{};
  SessionId session_id{};
  uint32_t peer_id = 0;
  std::string version;  // app.version
};

// What handle_presence calls outside itself; unset functions are skipped.
struct PresenceHooks {
  bool turn_configured = false;  // a TURN client exists
  TurnBindingLookup turn_binding;
  std::function<void(const Endpoint&)> turn_channel_bind;
  // send_probes_to_peer with mode 1.
  std::function<void(const std::shared_ptr<Peer>&)> send_probes;
  // set_ipv4_address on our adapter (address, prefix).
  std::function<std::expected<void, std::string>(Ipv4, uint8_t)> set_address;
};

// Log lines that senders cause, counted in windows of a minute.
struct LogBudget {
  bool open = false;
  uint64_t start_ms = 0;
  uint32_t used = 0;
  uint64_t held_back = 0;
};
// True when a line may be written: at most `limit` in a window.
bool log_budget_take(LogBudget& budget, uint64_t now_ms, uint32_t limit);
// The lines held back in a window that has ended, which it closes; none when none were.
std::optional<uint64_t> log_budget_close(LogBudget& budget, uint64_t now_ms);

// A session no longer in the peer table. One that left or timed out keeps its replay window
// for when it comes back; one that a newer session replaced is never taken back.
struct RetiredSession {
  ReplayWindow replay;
  uint64_t t = 0;  // newest t= it announced
  bool replaced = false;
};
// A new session's presence that waits for the stored session to fall silent.
struct HeldPresence {
  std::string topic;
  Bytes payload;
};
struct PeerLogTimes {
  std::optional<uint64_t> left, joined, trimmed;  // engine ms of the last such line
};
// What the presence handler keeps between messages (engine thread only).
struct PresenceMemory {
  std::map<std::pair<DeviceId, SessionId>, RetiredSession> retired;
  std::map<uint32_t, HeldPresence> held;  // by peer id
  std::map<uint32_t, PeerLogTimes> logged;
  LogBudget undecryptable;
  std::optional<uint64_t> table_full;  // engine ms of the last "ignoring new devices" line
  std::optional<uint64_t> own_emptied;  // engine ms of the last "our presence was emptied" line
};

struct PresenceContext {
  const PresenceSelf& self;
  EngineShared& shared;
  SharedStatus& status;
  VirtualAddress& address;
  bool& presence_dirty;
  std::optional<EngineInstant>& echo_since;
  std::optional<int32_t> own_nat_step;
  uint64_t now_ms = 0;      // engine ms
  uint64_t unix_now_s = 0;  // unix_time_secs()
  PresenceHooks& hooks;
  PresenceMemory& memory;
};

// One MQTT message on the presence filter. An empty message on our own topic while we run
// (anyone may publish one) marks our presence dirty: the engine puts it back at its next tick,
// so at most once a second.
void handle_presence(PresenceContext& ctx, std::string_view topic, ByteView payload);
// Once a tick: the held-back log count, forgetting what can no longer matter, and held
// presences whose old session has fallen silent.
void presence_housekeeping(PresenceContext& ctx);

// The per-peer time-out: more than 300000 ms since the later of its last packet and its last
// presence. Removes it and its MACs (only when the table still holds this very record), keeps
// its session's replay window in `memory` when given, and logs "peer timed out: {}". True when
// removed.
bool expire_silent_peer(EngineShared& shared, const std::shared_ptr<Peer>& peer, uint64_t now_ms,
                        PresenceMemory* memory = nullptr);
// A leaving peer (an empty presence came while its path was alive) whose path has now been
// silent for more than LEAVING_SILENCE_MS: removed as by the empty presence, "peer left: {}".
// True when removed.
bool expire_leaving_peer(EngineShared& shared, const std::shared_ptr<Peer>& peer, uint64_t now_ms,
                         PresenceMemory& memory);

}  // namespace tovmira
