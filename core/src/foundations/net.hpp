// IPv4 endpoints and the host:port helpers.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tovmira {

// Address in host byte order (10.0.0.1 is 0x0A000001).
struct Ipv4 {
  uint32_t value = 0;
  auto operator<=>(const Ipv4&) const = default;
};
struct Endpoint {
  Ipv4 ip;
  uint16_t port = 0;
  auto operator<=>(const Endpoint&) const = default;
};

std::string to_string(Ipv4 ip);
std::string to_string(const Endpoint& ep);  // "a.b.c.d:port"
std::optional<Ipv4> parse_ipv4(std::string_view text);  // strict dotted quad
std::optional<Endpoint> parse_endpoint(std::string_view text);  // "a.b.c.d:port"
// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16
bool is_private_ipv4(Ipv4 ip);
// Not private, not 0.0.0.0, not 100.64/10.
bool is_public_ipv4(Ipv4 ip);
// Whether a server at `server` may give `ep` as an address of ours (mapped or relayed): never
// port 0, loopback, multicast, broadcast or 0.0.0.0; a private or shared (100.64/10) address
// only from a server that is not public itself, since such a server sits in our own realm.
bool answer_may_be_ours(const Endpoint& ep, Ipv4 server);
// Prefix 0..32 to mask, no undefined shifts.
uint32_t prefix_mask(unsigned prefix);

std::pair<std::string, uint16_t> split_host_port(std::string_view text, uint16_t default_port);
// First IPv4 result of the system resolver; none on failure or empty host. Blocks.
std::optional<Endpoint> resolve_ipv4(std::string_view text, uint16_t default_port);
// The address the system would use toward the Internet; none when unknown or 0.0.0.0.
std::optional<Ipv4> local_ipv4();

}  // namespace tovmira
