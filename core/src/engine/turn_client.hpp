// The TURN client (RFC 5766 over UDP, long-term credentials): one relay allocation on our
// TURN server, its refreshes, and channel bindings to the peers' relays. A plain record
// driven by the engine thread alone; requests leave through the sender it is given and
// responses come back through the engine's datagram dispatch.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/stun.hpp"

namespace tovmira {

inline constexpr uint16_t TURN_ALLOCATE = 0x0003;
inline constexpr uint16_t TURN_REFRESH = 0x0004;
inline constexpr uint16_t TURN_CREATE_PERMISSION = 0x0008;
inline constexpr uint16_t TURN_CHANNEL_BIND = 0x0009;
inline constexpr uint16_t TURN_DATA_INDICATION = 0x0017;

inline constexpr uint16_t TURN_ATTR_USERNAME = 0x0006;
inline constexpr uint16_t TURN_ATTR_ERROR_CODE = 0x0009;
inline constexpr uint16_t TURN_ATTR_CHANNEL_NUMBER = 0x000C;
inline constexpr uint16_t TURN_ATTR_LIFETIME = 0x000D;
inline constexpr uint16_t TURN_ATTR_XOR_PEER_ADDRESS = 0x0012;
inline constexpr uint16_t TURN_ATTR_DATA = 0x0013;
inline constexpr uint16_t TURN_ATTR_REALM = 0x0014;
inline constexpr uint16_t TURN_ATTR_NONCE = 0x0015;
inline constexpr uint16_t TURN_ATTR_XOR_RELAYED_ADDRESS = 0x0016;
inline constexpr uint16_t TURN_ATTR_REQUESTED_TRANSPORT = 0x0019;

inline constexpr uint16_t TURN_FIRST_CHANNEL = 0x4000;
inline constexpr uint16_t TURN_LAST_CHANNEL = 0x7FFE;

inline constexpr auto TURN_TRANSACTION_LIFE = std::chrono::seconds(30);
inline constexpr auto TURN_ALLOCATE_RETRY = std::chrono::seconds(5);
inline constexpr auto TURN_REFUSED_RETRY = std::chrono::seconds(60);
inline constexpr auto TURN_REFRESH_MAX = std::chrono::seconds(300);
// A server that grants a lifetime of a second or two still gets no more than one Refresh per 15 s.
inline constexpr auto TURN_REFRESH_MIN = std::chrono::seconds(15);
inline constexpr auto TURN_REFRESH_RESEND = std::chrono::seconds(5);
inline constexpr auto TURN_CHANNEL_RESEND = std::chrono::seconds(2);
inline constexpr auto TURN_CHANNEL_REFRESH = std::chrono::seconds(240);
// How long the server may still hold a channel after our last ChannelBind: its 600 s life
// plus the 5 minutes in which it may not be given to another peer.
inline constexpr auto TURN_CHANNEL_MEMORY = std::chrono::seconds(900);
inline constexpr uint32_t TURN_LIFETIME = 600;
// RFC 5389 section 7.2.1 over UDP: RTO 500 ms, doubled after each send, at most 7 sends.
inline constexpr auto TURN_RTO = std::chrono::milliseconds(500);
inline constexpr uint8_t TURN_MAX_SENDS = 7;
// A NAT forgets a quiet UDP flow after 30 s or so: with nothing else sent to the server for
// this long, a Binding indication keeps our path to the allocation open.
inline constexpr auto TURN_KEEPALIVE_EVERY = std::chrono::seconds(15);
inline constexpr uint16_t STUN_BINDING_INDICATION = 0x0011;
// A server that restarted has forgotten our allocation and says so only when asked: a peer
// reached through the relay alone that falls silent this long makes us ask (a Refresh), at
// most once every TURN_SILENCE_CHECK_EVERY.
inline constexpr uint64_t TURN_RELAY_SILENT_MS = 4000;
inline constexpr auto TURN_SILENCE_CHECK_EVERY = std::chrono::seconds(10);

struct TurnTransaction {
  uint16_t method = 0;
  uint8_t retries = 0;
  std::vector<StunAttribute> attributes;  // without the credential attributes
  EngineInstant sent_at{};
  // The first send of this request: resends of a lost refresh keep it, so they end with it.
  EngineInstant first_sent_at{};
  // Retransmissions of these very bytes (the same transaction id) until an answer comes or
  // the rhythm sends a new request in its place.
  Bytes wire;
  uint8_t sends = 1;
  EngineInstant resend_at{};
  EngineClock::duration rto{};
};

struct ChannelBinding {
  uint16_t channel = 0;
  EngineInstant requested_at{};
  std::optional<EngineInstant> confirmed_at;
};

// A channel number the server may still hold for an address.
struct RememberedChannel {
  uint16_t channel = 0;
  EngineInstant last_bind_at{};
};

// (server, address) pairs of answers already logged as not ours.
using IgnoredAnswers = std::set<std::pair<Endpoint, Endpoint>>;
// Keeps `addr` when the server at `server` may give it as ours (answer_may_be_ours); otherwise
// drops it and logs "{who} {server} answered with {addr}, which cannot be ours; ignored", once
// per server and address.
void drop_answer_not_ours(std::optional<Endpoint>& addr, const Endpoint& server, std::string_view who,
                          IgnoredAnswers& logged);

struct TurnClient {
  std::string user;
  std::string password;
  Bytes realm;
  Bytes nonce;
  Bytes key;  // MD5 of "user:realm:password" once a realm is known
  std::optional<EngineInstant> allocated_at;  // the allocation, or the last Refresh sent
  std::optional<EngineInstant> allocate_at;   // the last Allocate sent
  std::optional<EngineInstant> last_sent_at;  // the last request or keepalive sent
  std::optional<Endpoint> server;
  std::optional<Endpoint> relayed;
  std::optional<Endpoint> mapped;
  std::map<TransactionId, TurnTransaction> transactions;
  std::map<Endpoint, ChannelBinding> bindings;
  uint16_t next_channel = TURN_FIRST_CHANNEL;
  bool refused = false;
  // The LIFETIME the server granted last; refreshes come after half of it.
  uint32_t granted_lifetime = TURN_LIFETIME;
  std::map<Endpoint, RememberedChannel> remembered;
  // (peer address, code) of ChannelBind failures already logged.
  std::set<std::pair<Endpoint, int>> bind_failures_logged;
  IgnoredAnswers ignored_answers;
};

using TurnSender = std::function<void(std::span<const uint8_t>, const Endpoint&)>;

TurnClient make_turn_client(std::string user, std::string password, std::optional<Endpoint> server);

void turn_send_request(TurnClient& c, const TurnSender& send, uint16_t method, std::vector<StunAttribute> attributes,
                       uint8_t retries, EngineInstant now);
void turn_channel_bind(TurnClient& c, const TurnSender& send, const Endpoint& peer, EngineInstant now);
void turn_reset(TurnClient& c);

// Maintenance steps after collecting the bind targets: drop bindings that are no target,
// forget old transactions, allocate or refresh, resend lost refreshes, refresh channels.
void turn_maintain(TurnClient& c, const TurnSender& send, const std::vector<Endpoint>& targets, EngineInstant now);

// Sends again what is due for a retransmission; the engine calls it every turn.
void turn_retransmit(TurnClient& c, const TurnSender& send, EngineInstant now);

// What a response changed, for the engine to pass on.
struct TurnResponseEffect {
  std::optional<Endpoint> bound_peer;  // a ChannelBind success: the peer address
  uint16_t bound_channel = 0;
  bool relayed_changed = false;
};
// A response from the TURN server (not a Data indication).
TurnResponseEffect turn_handle_response(TurnClient& c, const TurnSender& send, const StunMessage& msg,
                                        EngineInstant now);

// A Refresh now when an allocation is held and none went out within TURN_SILENCE_CHECK_EVERY;
// an allocation the server lost answers 437 and is made anew.
void turn_check_allocation(TurnClient& c, const TurnSender& send, EngineInstant now);

// Refresh with LIFETIME 0 when an allocation is held.
void turn_release(TurnClient& c, const TurnSender& send, EngineInstant now);
// A release is sent and not answered yet.
bool turn_release_pending(const TurnClient& c);

// The error code of an error response: ERROR-CODE's class × 100 + number, 0 without it.
int turn_error_code(const StunMessage& msg);
bool is_stun_error_response(uint16_t type);
// The refresh interval: half the granted lifetime, at least 15 s and at most 300 s.
EngineClock::duration turn_refresh_interval(const TurnClient& c);
Bytes turn_u32(uint32_t v);

}  // namespace tovmira
