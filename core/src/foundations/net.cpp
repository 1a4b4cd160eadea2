#include "foundations/net.hpp"

#include "foundations/text.hpp"
#include "platform/resolver.hpp"

namespace tovmira {

std::string to_string(Ipv4 ip) {
  return strf("{}.{}.{}.{}", ip.value >> 24, (ip.value >> 16) & 0xFF, (ip.value >> 8) & 0xFF, ip.value & 0xFF);
}

std::string to_string(const Endpoint& ep) { return strf("{}:{}", to_string(ep.ip), ep.port); }

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  auto parts = split(text, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t value = 0;
  for (auto part : parts) {
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    uint32_t octet = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      octet = octet * 10 + static_cast<uint32_t>(c - '0');
    }
    if (octet > 255) return std::nullopt;
    value = value << 8 | octet;
  }
  return Ipv4{value};
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, colon));
  auto port_text = text.substr(colon + 1);
  if (!ip || port_text.empty() || port_text[0] == '+') return std::nullopt;
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  return Endpoint{*ip, *port};
}

namespace {
bool in_net(Ipv4 ip, uint32_t net, unsigned prefix) { return (ip.value & prefix_mask(prefix)) == net; }
}  // namespace

bool is_private_ipv4(Ipv4 ip) {
  return in_net(ip, 0x0A000000, 8) || in_net(ip, 0x7F000000, 8) || in_net(ip, 0xA9FE0000, 16) ||
         in_net(ip, 0xAC100000, 12) || in_net(ip, 0xC0A80000, 16);
}

bool is_public_ipv4(Ipv4 ip) { return !is_private_ipv4(ip) && ip.value != 0 && !in_net(ip, 0x64400000, 10); }

bool answer_may_be_ours(const Endpoint& ep, Ipv4 server) {
  const Ipv4 ip = ep.ip;
  if (ep.port == 0 || ip.value == 0 || ip.value == 0xFFFFFFFFu || in_net(ip, 0x7F000000, 8) || in_net(ip, 0xE0000000, 4))
    return false;
  return is_public_ipv4(ip) || !is_public_ipv4(server);
}

uint32_t prefix_mask(unsigned prefix) {
  if (prefix == 0) return 0;
  if (prefix >= 32) return 0xFFFFFFFFu;
  return ~uint32_t{0} << (32 - prefix);
}

std::pair<std::string, uint16_t> split_host_port(std::string_view text, uint16_t default_port) {
  text = trim_unicode(text);
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    if (auto port = parse_port(text.substr(colon + 1))) {
      std::string_view host = text.substr(0, colon);
      while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
      while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
      return {std::string(host), *port};
    }
  }
  return {std::string(text), default_port};
}

std::optional<Endpoint> resolve_ipv4(std::string_view text, uint16_t default_port) {
  auto [host, port] = split_host_port(text, default_port);
  if (host.empty()) return std::nullopt;
  if (auto ip = parse_ipv4(host)) return Endpoint{*ip, port};
  // A ':' left in the host is an IPv6 literal (no IPv4 address) or no valid name at all.
  if (host.find(':') != std::string::npos) return std::nullopt;
  return system_resolve_ipv4(host, port);
}

std::optional<Ipv4> local_ipv4() {
  // Any stable public address will do: nothing is sent to it.
  constexpr Endpoint PROBE{Ipv4{0x01010101}, 53};
  return route_source_ipv4(PROBE);
}

}  // namespace tovmira
