#include "platform/best_route.hpp"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

namespace tovmira {

std::optional<Ipv4> best_route_next_hop(Ipv4 toward) {
  MIB_IPFORWARDROW row{};
  if (GetBestRoute(htonl(toward.value), 0, &row) != NO_ERROR) return std::nullopt;
  // A direct route (type 3) reaches the address on the link itself.
  if (row.dwForwardType == 3 || row.dwForwardNextHop == 0) return std::nullopt;
  return Ipv4{ntohl(row.dwForwardNextHop)};
}

}  // namespace tovmira
