// Names of the STUN, TURN and NAT-check servers, looked up off the engine thread: the resolver
// thread takes one name at a time and hands the answer back; the engine asks again every 15 s
// while a name does not resolve, at once after a network change, and when its address stops
// answering. A DNS that is down or slow never holds up the engine or network start.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine_shared.hpp"
#include "foundations/channel.hpp"
#include "foundations/net.hpp"

namespace tovmira {

struct EngineState;

struct LookupAnswer {
  std::string text;  // the name as configured
  std::optional<Endpoint> addr;
};

using ResolveFn = std::function<std::optional<Endpoint>(std::string_view text, uint16_t default_port)>;

// One name as the engine follows it.
struct ServerName {
  std::optional<Endpoint> addr;  // the last address it resolved to
  std::optional<EngineInstant> asked_at;
  bool asking = false;    // handed to the resolver, no answer yet
  EngineInstant asking_since{};
  bool failed = false;    // its last lookup gave nothing
  bool again = false;     // resolved, but to be looked up again
  bool reported = false;  // "cannot resolve" was logged for this wait
};

struct ServerLookups {
  ChannelPtr<std::string> requests;  // none: names are never looked up (tests)
  ChannelPtr<LookupAnswer> answers;
  std::map<std::string, ServerName> names;
};

inline constexpr auto LOOKUP_RETRY_EVERY = std::chrono::seconds(15);
// A lookup without an answer for this long is reported as unresolved while it goes on.
inline constexpr auto LOOKUP_SLOW_AFTER = std::chrono::seconds(5);
inline constexpr uint16_t STUN_DEFAULT_PORT = 3478;

// The address of a text that is an IPv4 literal (with or without a port), none for a name.
std::optional<Endpoint> literal_endpoint(std::string_view text, uint16_t default_port);

// The thread body: looks up each requested name with `resolve` until the stop flag is set.
void resolver_thread_main(ChannelPtr<std::string> requests, ChannelPtr<LookupAnswer> answers,
                          std::shared_ptr<const std::atomic<bool>> stop, ResolveFn resolve);

// Starts following a name; a literal is resolved at once.
void follow_server_name(ServerLookups& lookups, const std::string& text);
// The name's current address, none while it has not resolved.
std::optional<Endpoint> server_address(const ServerLookups& lookups, const std::string& text);
// The name is asked for again at the next step (its address stopped answering).
void lookup_again(ServerLookups& lookups, const std::string& text);
// Every name that has not resolved is asked for again at the next step (a network change).
void lookup_unresolved_now(ServerLookups& lookups);

// The STUN server, the TURN client and the NAT-check servers from the names' addresses.
void apply_server_addresses(EngineState& state);
// Tick step: hands due names to the resolver and the "cannot resolve" text to the status.
void server_lookup_step(EngineState& state, EngineInstant now);
// Takes every waiting answer and brings the STUN server, the TURN client and the NAT-check
// servers up to date.
void take_lookup_answers(EngineState& state, EngineInstant now);

}  // namespace tovmira
