#include "adapter/host_commands.hpp"

#include <algorithm>
#include <span>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/host_tools.hpp"

namespace tovmira {

namespace {

constexpr std::string_view BROADCAST_ROUTES[] = {"255.255.255.255/32", "224.0.0.0/4"};

bool is_route(std::string_view r) {
  return std::find(std::begin(BROADCAST_ROUTES), std::end(BROADCAST_ROUTES), r) != std::end(BROADCAST_ROUTES);
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_u32_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  if (s.size() > 10) return false;
  return s.size() < 10 || s <= "4294967295";
}

// A GUID or interface name inside a placeholder as this program writes one: nothing that could
// close a quote or the placeholder.
bool is_placeholder_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '{' || c == '}' ||
           c == '-' || c == '_' || c == '.';
  });
}

bool is_placeholder(std::string_view text, std::string_view head) {
  if (!text.starts_with(head) || !text.ends_with(">>")) return false;
  return is_placeholder_id(text.substr(head.size(), text.size() - head.size() - 2));
}

bool is_prefix_net(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos || !parse_ipv4(s.substr(0, slash))) return false;
  auto p = s.substr(slash + 1);
  return all_digits(p) && p.size() <= 2 && std::stoul(std::string(p)) <= 32;
}

std::string net_text(Ipv4 ip, unsigned prefix) { return strf("{}/{}", to_string(ip), std::min(prefix, 32u)); }

std::string rule_name(FirewallRule rule) {
  return strf(rule == FirewallRule::lan ? "name={} (LAN)" : "name={} (core)", app_name());
}

class NetshCommands final : public HostCommandBuilder {
 public:
  std::vector<Command> clear_address(std::string_view) const override { return {}; }
  Command set_address(std::string_view a, Ipv4 ip, unsigned prefix) const override {
    return {"netsh", "interface", "ipv4", "set", "address", std::string(a), "static", to_string(ip),
            prefix_to_mask_text(prefix)};
  }
  std::string_view set_address_error() const override { return "netsh set address failed"; }
  Command set_mtu(std::string_view a, uint32_t mtu) const override {
    return {"netsh", "interface", "ipv4", "set", "subinterface", std::string(a), strf("mtu={}", mtu), "store=active"};
  }
  Command metric_query(std::string_view, std::string_view ps) const override {
    return powershell_args(strf("$i = Get-NetIPInterface -InterfaceAlias '{}' -AddressFamily IPv4 -ErrorAction Stop; "
                                "$i.AutomaticMetric.ToString() + ' ' + $i.InterfaceMetric",
                                ps));
  }
  MetricPlan metric_plan(std::string_view, std::string_view ps, std::string_view answer) const override {
    MetricPlan plan;
    plan.set = powershell_args(strf("Set-NetIPInterface -InterfaceAlias '{}' -AddressFamily IPv4 -InterfaceMetric 1", ps));
    if (auto fixed = parsed_fixed_metric(answer)) {
      plan.undo = powershell_args(
          strf("Set-NetIPInterface -InterfaceAlias '{}' -AddressFamily IPv4 -InterfaceMetric {}", ps, *fixed));
    } else {
      plan.undo = powershell_args(
          strf("Set-NetIPInterface -InterfaceAlias '{}' -AddressFamily IPv4 -AutomaticMetric Enabled", ps));
    }
    plan.was = std::string(answer);
    return plan;
  }
  Command set_private_profile(std::string_view ps) const override {
    return powershell_args(strf("Set-NetConnectionProfile -InterfaceAlias '{}' -NetworkCategory Private", ps));
  }
  Command firewall_delete(FirewallRule rule) const override {
    return {"netsh", "advfirewall", "firewall", "delete", "rule", rule_name(rule)};
  }
  Command firewall_add_lan(Ipv4 net, unsigned prefix) const override {
    return {"netsh",        "advfirewall",   "firewall",     "add",
            "rule",         rule_name(FirewallRule::lan), "dir=in", "action=allow",
            "protocol=any", strf("remoteip={}", net_text(net, prefix)), "profile=any"};
  }
  Command firewall_add_core(std::string_view program_path) const override {
    return {"netsh",  "advfirewall",  "firewall", "add", "rule", rule_name(FirewallRule::core), "dir=in",
            "action=allow", strf("program={}", program_path), "protocol=udp", "profile=any"};
  }
  Command route_add(std::string_view route, std::string_view a) const override {
    return {"netsh", "interface", "ipv4", "add", "route", std::string(route), std::string(a), "metric=1", "store=active"};
  }
  Command route_add_undo(std::string_view route, std::string_view a) const override {
    return {"netsh", "interface", "ipv4", "delete", "route", std::string(route), std::string(a)};
  }
  Command route_set(std::string_view route, std::string_view a) const override {
    return {"netsh", "interface", "ipv4", "set", "route", std::string(route), std::string(a), "metric=1", "store=active"};
  }
  Command route_set_undo(std::string_view route, std::string_view a) const override {
    return {"netsh", "interface", "ipv4", "set", "route", std::string(route), std::string(a), "metric=256",
            "store=active"};
  }
  bool is_recorded_undo(const Command& c) const override {
    if (c.empty()) return false;
    if (c[0] == "netsh") {
      if (c.size() == 6 && c[1] == "advfirewall" && c[2] == "firewall" && c[3] == "delete" && c[4] == "rule")
        return c[5] == rule_name(FirewallRule::lan) || c[5] == rule_name(FirewallRule::core);
      if (c.size() == 7 && c[1] == "interface" && c[2] == "ipv4" && c[3] == "delete" && c[4] == "route")
        return is_route(c[5]) && is_placeholder(c[6], "<<if:");
      if (c.size() == 9 && c[1] == "interface" && c[2] == "ipv4" && c[3] == "set" && c[4] == "route")
        return is_route(c[5]) && is_placeholder(c[6], "<<if:") && c[7] == "metric=256" && c[8] == "store=active";
      return false;
    }
    if (c[0] == "powershell") {
      if (c.size() != 5 || c[1] != "-NoProfile" || c[2] != "-NonInteractive" || c[3] != "-Command") return false;
      std::string_view s = c[4];
      constexpr std::string_view head = "Set-NetIPInterface -InterfaceAlias '";
      if (!s.starts_with(head)) return false;
      s.remove_prefix(head.size());
      auto q = s.find('\'');
      if (q == std::string_view::npos || !is_placeholder(s.substr(0, q), "<<ifps:")) return false;
      s.remove_prefix(q + 1);
      constexpr std::string_view fixed = " -AddressFamily IPv4 -InterfaceMetric ";
      if (s == " -AddressFamily IPv4 -AutomaticMetric Enabled") return true;
      return s.starts_with(fixed) && is_u32_text(s.substr(fixed.size()));
    }
    return false;
  }
};

class IpNftCommands final : public HostCommandBuilder {
 public:
  IpNftCommands(std::string ip, std::string nft) : ip_(std::move(ip)), nft_(std::move(nft)) {}

  std::vector<Command> clear_address(std::string_view a) const override {
    return {{ip_, "-4", "addr", "flush", "dev", std::string(a)}};
  }
  Command set_address(std::string_view a, Ipv4 ip, unsigned prefix) const override {
    return {ip_, "addr", "add", net_text(ip, prefix), "brd", "+", "dev", std::string(a)};
  }
  std::string_view set_address_error() const override { return "ip addr add failed"; }
  Command set_mtu(std::string_view a, uint32_t mtu) const override {
    return {ip_, "link", "set", "dev", std::string(a), "mtu", std::to_string(mtu)};
  }
  Command metric_query(std::string_view a, std::string_view) const override {
    return {ip_, "-o", "-4", "addr", "show", "dev", std::string(a)};
  }
  // The answer is `ip -o -4 addr show` output: "N: name    inet A/P brd B scope global [metric M] name".
  MetricPlan metric_plan(std::string_view a, std::string_view, std::string_view answer) const override {
    MetricPlan plan;
    auto line = answer.substr(0, answer.find('\n'));
    std::vector<std::string_view> words;
    for (auto w : split(line, ' ')) {
      w = trim_ascii(w);
      if (!w.empty()) words.push_back(w);
    }
    std::string addr, old = "0";
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] == "inet" && addr.empty() && is_prefix_net(words[i + 1])) addr = std::string(words[i + 1]);
      if (words[i] == "metric" && all_digits(words[i + 1]) && is_u32_text(words[i + 1])) old = std::string(words[i + 1]);
    }
    if (addr.empty()) return plan;
    plan.set = {ip_, "addr", "change", addr, "dev", std::string(a), "metric", "1"};
    plan.undo = {ip_, "addr", "change", addr, "dev", std::string(a), "metric", old};
    plan.was = old;
    return plan;
  }
  Command set_private_profile(std::string_view) const override { return {}; }
  Command firewall_delete(FirewallRule rule) const override {
    return {nft_, "delete", "table", "inet", std::string(table(rule))};
  }
  Command firewall_add_lan(Ipv4 net, unsigned prefix) const override {
    return {nft_, "add", "table", "inet", std::string(table(FirewallRule::lan)),
            strf("{ chain input { type filter hook input priority filter; policy accept; ip saddr {} accept; }; }",
                 net_text(net, prefix))};
  }
  // nft cannot match a program; the table admits inbound UDP, as the rule for the core's
  // program does.
  Command firewall_add_core(std::string_view) const override {
    return {nft_, "add", "table", "inet", std::string(table(FirewallRule::core)),
            "{ chain input { type filter hook input priority filter; policy accept; meta l4proto udp accept; }; }"};
  }
  Command route_add(std::string_view route, std::string_view a) const override {
    return {ip_, "route", "add", std::string(route), "dev", std::string(a), "metric", "1"};
  }
  Command route_add_undo(std::string_view route, std::string_view a) const override {
    return {ip_, "route", "del", std::string(route), "dev", std::string(a), "metric", "1"};
  }
  Command route_set(std::string_view route, std::string_view a) const override {
    return {ip_, "route", "replace", std::string(route), "dev", std::string(a), "metric", "1"};
  }
  Command route_set_undo(std::string_view route, std::string_view a) const override { return route_add_undo(route, a); }
  bool is_recorded_undo(const Command& c) const override {
    if (c.empty()) return false;
    auto in = [&](std::span<const std::string_view> list) {
      return std::find(list.begin(), list.end(), c[0]) != list.end();
    };
    if (in(IP_TOOL_CANDIDATES)) {
      if (c.size() != 8 || c[4] != "dev" || !is_placeholder(c[5], "<<if:") || c[6] != "metric") return false;
      if (c[1] == "route" && c[2] == "del") return is_route(c[3]) && c[7] == "1";
      if (c[1] == "addr" && c[2] == "change") return is_prefix_net(c[3]) && all_digits(c[7]) && is_u32_text(c[7]);
      return false;
    }
    if (in(NFT_TOOL_CANDIDATES)) {
      return c.size() == 5 && c[1] == "delete" && c[2] == "table" && c[3] == "inet" &&
             (c[4] == table(FirewallRule::lan) || c[4] == table(FirewallRule::core));
    }
    return false;
  }

 private:
  static std::string_view table(FirewallRule rule) { return rule == FirewallRule::lan ? "tovmira_lan" : "tovmira_core"; }
  std::string ip_, nft_;
};

}  // namespace

Command powershell_args(std::string_view script) {
  return {"powershell", "-NoProfile", "-NonInteractive", "-Command", std::string(script)};
}

std::unique_ptr<HostCommandBuilder> make_netsh_commands() { return std::make_unique<NetshCommands>(); }

std::unique_ptr<HostCommandBuilder> make_ip_nft_commands(std::string ip_path, std::string nft_path) {
  return std::make_unique<IpNftCommands>(std::move(ip_path), std::move(nft_path));
}

const HostCommandBuilder& system_host_commands() {
  static const std::unique_ptr<HostCommandBuilder> builder = [] {
    if (host_toolset() == HostToolset::windows_netsh) return make_netsh_commands();
    return make_ip_nft_commands(
        find_tool({IP_TOOL_CANDIDATES[0], IP_TOOL_CANDIDATES[1], IP_TOOL_CANDIDATES[2], IP_TOOL_CANDIDATES[3]}),
        find_tool({NFT_TOOL_CANDIDATES[0], NFT_TOOL_CANDIDATES[1], NFT_TOOL_CANDIDATES[2]}));
  }();
  return *builder;
}

std::optional<std::string> parsed_fixed_metric(std::string_view answer) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < answer.size()) {
    while (i < answer.size() && is_space(answer[i])) ++i;
    std::size_t start = i;
    while (i < answer.size() && !is_space(answer[i])) ++i;
    if (i > start) words.push_back(answer.substr(start, i - start));
  }
  if (words.size() != 2 || words[0] != "Disabled" || !is_u32_text(words[1])) return std::nullopt;
  return std::string(words[1]);
}

std::string prefix_to_mask_text(unsigned prefix) { return to_string(Ipv4{prefix_mask(prefix)}); }

}  // namespace tovmira
