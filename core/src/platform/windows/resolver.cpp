#include "platform/resolver.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "foundations/text.hpp"
#include "platform/bsd_sockets.inc"
#include "platform/winsock_init.hpp"

namespace tovmira {

std::optional<Endpoint> system_resolve_ipv4(const std::string& host, uint16_t port) {
  ensure_winsock();
  return bsd_sockets::first_ipv4(host, port);
}

std::optional<Ipv4> route_source_ipv4(Endpoint toward) {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  auto out = bsd_sockets::local_ipv4_toward<int>(s, toward);
  closesocket(s);
  return out;
}

}  // namespace tovmira
