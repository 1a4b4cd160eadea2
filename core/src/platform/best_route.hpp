// The system's routing choice toward an address, asked without sending anything.
#pragma once
#include <optional>

#include "foundations/net.hpp"

namespace tovmira {

// The next hop (the gateway) of the best route toward `toward`. None when the lookup fails or
// the route has no next hop (the address is on a local link). Linux: an rtnetlink route query;
// Windows: GetBestRoute.
std::optional<Ipv4> best_route_next_hop(Ipv4 toward);

}  // namespace tovmira
