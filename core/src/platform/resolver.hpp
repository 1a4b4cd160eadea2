// The system's name resolution and routing choice, IPv4 only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundations/net.hpp"

namespace tovmira {

// First IPv4 address the system resolver gives for host (numeric service port). None when
// the lookup fails or yields no IPv4 address. Blocks for as long as the resolver takes.
std::optional<Endpoint> system_resolve_ipv4(const std::string& host, uint16_t port);
// Binds a UDP socket to 0.0.0.0:0, connects it to `toward` (a UDP connect sends nothing) and
// returns the local address the system chose. None on any failure or when it is 0.0.0.0.
std::optional<Ipv4> route_source_ipv4(Endpoint toward);
// The IPv4 addresses of the interfaces that are up, loopback interfaces left out, in the
// system's order. Empty on failure.
std::vector<Ipv4> interface_ipv4_addresses();

}  // namespace tovmira
