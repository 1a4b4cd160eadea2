#include "platform/resolver.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/winsock_init.hpp"

namespace tovmira {

std::optional<Endpoint> system_resolve_ipv4(const std::string& host, uint16_t port) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) return std::nullopt;
  std::optional<Endpoint> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, ai->ai_addr, sizeof sin);
      out = Endpoint{Ipv4{ntohl(sin.sin_addr.s_addr)}, ntohs(sin.sin_port)};
      break;
    }
  }
  freeaddrinfo(res);
  return out;
}

std::optional<Ipv4> route_source_ipv4(Endpoint toward) {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  std::optional<Ipv4> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(toward.ip.value);
  to.sin_port = htons(toward.port);
  sockaddr_in local{};
  int len = sizeof local;
  if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_addr.s_addr != 0)
    out = Ipv4{ntohl(local.sin_addr.s_addr)};
  closesocket(s);
  return out;
}

}  // namespace tovmira
