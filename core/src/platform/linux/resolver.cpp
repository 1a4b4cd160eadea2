#include "platform/resolver.hpp"

#include <arpa/inet.h>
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

}  // namespace tovmira
