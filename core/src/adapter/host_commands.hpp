// The command texts of each host set-up step and of its undo, per family of tools.
//
// `a` is the plain interface placeholder of the adapter ("<<if:GUID>>"), `ps` its PowerShell
// form; both stay unexpanded here. An empty Command means that the step has no counterpart on
// that system and counts as done without a run.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/net.hpp"

namespace tovmira {

using Command = std::vector<std::string>;

enum class FirewallRule { lan, core };

struct MetricPlan {
  Command set;      // makes the adapter's metric 1
  Command undo;     // restores what the query found
  std::string was;  // the old metric for the log line, empty when unknown
};

// "powershell", "-NoProfile", "-NonInteractive", "-Command", script.
Command powershell_args(std::string_view script);

class HostCommandBuilder {
 public:
  virtual ~HostCommandBuilder() = default;
  // Run quietly before `set_address` (results ignored).
  virtual std::vector<Command> clear_address(std::string_view a) const = 0;
  virtual Command set_address(std::string_view a, Ipv4 ip, unsigned prefix) const = 0;
  virtual std::string_view set_address_error() const = 0;
  virtual Command set_mtu(std::string_view a, uint32_t mtu) const = 0;
  virtual Command metric_query(std::string_view a, std::string_view ps) const = 0;
  // From the query's answer (trimmed standard output; empty when the query failed).
  virtual MetricPlan metric_plan(std::string_view a, std::string_view ps, std::string_view answer) const = 0;
  virtual Command set_private_profile(std::string_view ps) const = 0;
  virtual Command firewall_delete(FirewallRule rule) const = 0;
  virtual Command firewall_add_lan(Ipv4 net, unsigned prefix) const = 0;
  virtual Command firewall_add_core(std::string_view program_path) const = 0;
  virtual Command route_add(std::string_view route, std::string_view a) const = 0;
  virtual Command route_add_undo(std::string_view route, std::string_view a) const = 0;
  virtual Command route_set(std::string_view route, std::string_view a) const = 0;
  virtual Command route_set_undo(std::string_view route, std::string_view a) const = 0;
  // True only for a command of the shape this builder records as an undo; revert runs nothing
  // else.
  virtual bool is_recorded_undo(const Command& cmd) const = 0;
};

std::unique_ptr<HostCommandBuilder> make_netsh_commands();
std::unique_ptr<HostCommandBuilder> make_ip_nft_commands(std::string ip_path, std::string nft_path);
// The builder of this system (tools found once).
const HostCommandBuilder& system_host_commands();

// "Disabled N" with N an unsigned 32-bit decimal (digits, optionally after one '+'): N as
// written; none for any other answer.
std::optional<std::string> parsed_fixed_metric(std::string_view answer);

// The dotted form of a prefix length's mask (0 gives 0.0.0.0, 32 and more 255.255.255.255).
std::string prefix_to_mask_text(unsigned prefix);

// Linux candidates, in order.
inline constexpr std::string_view IP_TOOL_CANDIDATES[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
inline constexpr std::string_view NFT_TOOL_CANDIDATES[] = {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"};

}  // namespace tovmira
