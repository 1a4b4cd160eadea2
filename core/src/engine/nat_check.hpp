// The NAT check: how the device's NAT maps one local UDP port towards two or three STUN
// servers on different addresses, the port step that port prediction uses, and the one-line
// verdict. The engine runs it from its own socket (engine/stun_steps.cpp); `nat-check` and
// the doctor use probe_nat_mappings. Both classify with the functions here.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/stun.hpp"
#include "foundations/net.hpp"

namespace tovmira {

struct NatCheckServer {
  std::string name;  // as configured
  Endpoint addr;
  bool operator==(const NatCheckServer&) const = default;
};

struct NatProbeResult {
  std::string name;
  std::optional<Endpoint> mapped;  // none: no answer, or no usable address in it
  bool operator==(const NatProbeResult&) const = default;
};

inline constexpr std::size_t NAT_CHECK_MAX_SERVERS = 3;
inline constexpr int32_t NAT_STEP_MAX = 16;

// `stun` first, then each item of `nat_check`; unresolvable ones and repeated addresses are
// skipped, three at most. `nat_check` "off" (any case) gives none at all. The names that did
// not resolve go to `unresolved` when given.
std::vector<NatCheckServer> parse_nat_check_servers(std::string_view stun, std::string_view nat_check,
                                                    std::vector<std::string>* unresolved = nullptr);
// The same in two halves: the texts to try, in order; then the servers among them that have
// an address, repeated addresses skipped, three at most.
std::vector<std::string> nat_check_candidates(std::string_view stun, std::string_view nat_check);
std::vector<NatCheckServer> pick_nat_check_servers(
    const std::vector<std::string>& candidates,
    const std::function<std::optional<Endpoint>(const std::string&)>& address_of,
    std::vector<std::string>* unresolved = nullptr);

struct NatProbe {
  uint16_t local_port = 0;  // 0 when unknown
  std::vector<NatProbeResult> results;  // empty when no socket could be opened
};
// Blocking, from a fresh socket: up to three Binding requests per server, 800 ms apart.
NatProbe probe_nat_mappings(const std::vector<NatCheckServer>& servers);

// The mapped addresses of the results that have one, in server order.
std::vector<Endpoint> answered_addresses(const std::vector<NatProbeResult>& results);
std::optional<int32_t> detect_one_direction_step(const std::vector<NatProbeResult>& results);
std::optional<int32_t> detect_wrapping_step(const std::vector<int32_t>& deltas);
// Whether every answer with an address shows one IPv4 address (false when none has one),
// and the first such address.
std::pair<bool, std::optional<Ipv4>> same_public_ip(const std::vector<NatProbeResult>& results);
std::string describe_nat(std::optional<Ipv4> local_ip, uint16_t local_port, const std::vector<NatProbeResult>& results,
                         std::size_t server_count);

// The engine's running check: one transaction id and one result per server, in server order.
struct NatCheck {
  std::vector<TransactionId> txids;
  std::vector<NatProbeResult> results;
  std::chrono::steady_clock::time_point start{};
  std::optional<std::chrono::steady_clock::time_point> last_send;
};

// "+2", "-1": the sign always shown.
std::string signed_text(int64_t v);

// nat.state: "a.b.c.d step\n". A stored step is usable when it is not 0 and |step| <= 16.
struct NatState {
  Ipv4 public_ip;
  int32_t step = 0;
};
std::optional<NatState> parse_nat_state(std::string_view text);
std::string format_nat_state(Ipv4 public_ip, int32_t step);
// The data folder's nat.state, none when missing, unreadable, malformed or its step unusable.
std::optional<NatState> read_nat_state();
void write_nat_state(Ipv4 public_ip, int32_t step);  // errors are ignored

}  // namespace tovmira
