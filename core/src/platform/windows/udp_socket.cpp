#include "platform/udp_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/winsock_init.hpp"

namespace tovmira {

namespace {

std::string wsa_text(int err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n && buf) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len > 0 ? len : 0));
    if (len > 0) WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    LocalFree(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
      out.pop_back();
  }
  if (out.empty()) out = "socket error " + std::to_string(err);
  return out;
}

sockaddr_in to_sockaddr(const Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  sa.sin_addr.s_addr = htonl(ep.ip.value);
  return sa;
}

SOCKET sock_of(intptr_t h) { return static_cast<SOCKET>(h); }
}  // namespace

std::expected<UdpSocket, std::string> UdpSocket::bind(Ipv4 address, uint16_t port) {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(wsa_text(WSAGetLastError()));
  UdpSocket sock(static_cast<intptr_t>(s));
  // A port-unreachable answer to an earlier send must not fail the next receive.
  BOOL off = FALSE;
  DWORD ret = 0;
  WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12), &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  sockaddr_in sa = to_sockaddr(Endpoint{address, port});
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return std::unexpected(wsa_text(WSAGetLastError()));
  return sock;
}

std::expected<UdpSocket, std::string> UdpSocket::bind_shared_multicast(uint16_t port, Ipv4 group) {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(wsa_text(WSAGetLastError()));
  UdpSocket sock(static_cast<intptr_t>(s));
  BOOL on = TRUE;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    return std::unexpected(wsa_text(WSAGetLastError()));
  sockaddr_in sa = to_sockaddr(Endpoint{Ipv4{0}, port});
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return std::unexpected(wsa_text(WSAGetLastError()));
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group.value);
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mreq), sizeof mreq) != 0)
    return std::unexpected(wsa_text(WSAGetLastError()));
  return sock;
}

bool UdpSocket::is_open() const { return handle_ != -1; }

std::expected<std::size_t, std::string> UdpSocket::send_to(std::span<const uint8_t> data, const Endpoint& to) const {
  if (!is_open()) return std::unexpected(std::string("socket closed"));
  sockaddr_in sa = to_sockaddr(to);
  int n = ::sendto(sock_of(handle_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n == SOCKET_ERROR) return std::unexpected(wsa_text(WSAGetLastError()));
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, std::string> UdpSocket::send_to_ttl(std::span<const uint8_t> data, const Endpoint& to,
                                                                uint32_t ttl) const {
  // Winsock has no per-datagram TTL for this socket kind: set it around the one send.
  const auto before = this->ttl();
  if (!set_ttl(ttl)) return send_to(data, to);
  auto r = send_to(data, to);
  (void)set_ttl(before.value_or(64));
  return r;
}

std::expected<std::size_t, std::string> UdpSocket::send_batch(std::span<const std::span<const uint8_t>> packets,
                                                              const Endpoint& to) const {
  std::size_t sent = 0;
  for (auto p : packets) {
    auto r = send_to(p, to);
    if (!r) {
      if (sent == 0) return std::unexpected(r.error());
      break;
    }
    ++sent;
  }
  return sent;
}

bool UdpSocket::enable_gro() const { return false; }

std::expected<Received, RecvError> UdpSocket::recv_from(std::span<uint8_t> buffer,
                                                        std::chrono::milliseconds timeout) const {
  if (!is_open()) return std::unexpected(RecvError{RecvErrorKind::closed, "socket closed"});
  SOCKET s = sock_of(handle_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    int r = WSAPoll(&p, 1, wait);
    if (r == SOCKET_ERROR) return std::unexpected(RecvError{RecvErrorKind::other, wsa_text(WSAGetLastError())});
    if (r == 0) return std::unexpected(RecvError{RecvErrorKind::timeout, ""});
    sockaddr_in sa{};
    int len = sizeof sa;
    int n = ::recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                       reinterpret_cast<sockaddr*>(&sa), &len);
    if (n == SOCKET_ERROR) {
      int err = WSAGetLastError();
      if (err == WSAEMSGSIZE) n = static_cast<int>(buffer.size());
      else if (err == WSAECONNRESET || err == WSAEWOULDBLOCK) continue;
      else return std::unexpected(RecvError{RecvErrorKind::other, wsa_text(err)});
    }
    if (sa.sin_family != AF_INET) continue;
    return Received{static_cast<std::size_t>(n), Endpoint{Ipv4{ntohl(sa.sin_addr.s_addr)}, ntohs(sa.sin_port)}};
  }
}

bool UdpSocket::wait_readable(std::chrono::milliseconds timeout) const {
  if (!is_open()) return false;
  WSAPOLLFD p{};
  p.fd = sock_of(handle_);
  p.events = POLLRDNORM;
  return WSAPoll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

std::optional<uint16_t> UdpSocket::local_port() const {
  if (!is_open()) return std::nullopt;
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(sock_of(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return ntohs(sa.sin_port);
}

std::optional<uint32_t> UdpSocket::ttl() const {
  if (!is_open()) return std::nullopt;
  DWORD v = 0;
  int len = sizeof v;
  if (::getsockopt(sock_of(handle_), IPPROTO_IP, IP_TTL, reinterpret_cast<char*>(&v), &len) != 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool UdpSocket::set_ttl(uint32_t ttl) const {
  if (!is_open()) return false;
  DWORD v = ttl;
  return ::setsockopt(sock_of(handle_), IPPROTO_IP, IP_TTL, reinterpret_cast<const char*>(&v), sizeof v) == 0;
}

bool UdpSocket::set_buffers(int bytes) const {
  if (!is_open()) return false;
  SOCKET s = sock_of(handle_);
  const char* v = reinterpret_cast<const char*>(&bytes);
  bool ok = ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, v, sizeof bytes) == 0;
  ok = ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, v, sizeof bytes) == 0 && ok;
  return ok;
}

void UdpSocket::close() {
  if (handle_ != -1) {
    ::closesocket(sock_of(handle_));
    handle_ = -1;
  }
}

}  // namespace tovmira
