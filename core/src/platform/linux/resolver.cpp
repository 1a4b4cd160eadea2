#include "platform/resolver.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundations/text.hpp"
#include "platform/bsd_sockets.inc"

namespace tovmira {

std::optional<Endpoint> system_resolve_ipv4(const std::string& host, uint16_t port) {
  return bsd_sockets::first_ipv4(host, port);
}

std::optional<Ipv4> route_source_ipv4(Endpoint toward) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  auto out = bsd_sockets::local_ipv4_toward<socklen_t>(fd, toward);
  close(fd);
  return out;
}

std::vector<Ipv4> interface_ipv4_addresses() {
  std::vector<Ipv4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    out.push_back(Ipv4{ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)});
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tovmira
