#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovmira {

namespace {
std::string errno_text(int err) { return std::strerror(err); }

sockaddr_in to_sockaddr(const Endpoint& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  sa.sin_addr.s_addr = htonl(ep.ip.value);
  return sa;
}
}  // namespace

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

std::expected<UdpSocket, std::string> UdpSocket::bind(Ipv4 address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(errno_text(errno));
  UdpSocket sock(fd);
  sockaddr_in sa = to_sockaddr(Endpoint{address, port});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(errno_text(errno));
  return sock;
}

bool UdpSocket::is_open() const { return handle_ >= 0; }

std::expected<std::size_t, std::string> UdpSocket::send_to(std::span<const uint8_t> data, const Endpoint& to) const {
  if (!is_open()) return std::unexpected(std::string("socket closed"));
  sockaddr_in sa = to_sockaddr(to);
  for (;;) {
    ssize_t n = ::sendto(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

std::expected<Received, RecvError> UdpSocket::recv_from(std::span<uint8_t> buffer,
                                                        std::chrono::milliseconds timeout) const {
  if (!is_open()) return std::unexpected(RecvError{RecvErrorKind::closed, "socket closed"});
  int fd = static_cast<int>(handle_);
  // Under load a datagram is usually waiting: try it before sleeping in poll.
  {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n >= 0 && sa.sin_family == AF_INET)
      return Received{static_cast<std::size_t>(n), Endpoint{Ipv4{ntohl(sa.sin_addr.s_addr)}, ntohs(sa.sin_port)}};
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(RecvError{RecvErrorKind::other, errno_text(errno)});
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int wait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(RecvError{RecvErrorKind::other, errno_text(errno)});
    }
    if (r == 0) return std::unexpected(RecvError{RecvErrorKind::timeout, ""});
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sa), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(RecvError{RecvErrorKind::other, errno_text(errno)});
    }
    if (sa.sin_family != AF_INET) continue;
    return Received{static_cast<std::size_t>(n), Endpoint{Ipv4{ntohl(sa.sin_addr.s_addr)}, ntohs(sa.sin_port)}};
  }
}

std::optional<uint16_t> UdpSocket::local_port() const {
  if (!is_open()) return std::nullopt;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return std::nullopt;
  return ntohs(sa.sin_port);
}

std::optional<uint32_t> UdpSocket::ttl() const {
  if (!is_open()) return std::nullopt;
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(static_cast<int>(handle_), IPPROTO_IP, IP_TTL, &v, &len) != 0 || v < 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

bool UdpSocket::set_ttl(uint32_t ttl) const {
  if (!is_open()) return false;
  int v = static_cast<int>(ttl);
  return ::setsockopt(static_cast<int>(handle_), IPPROTO_IP, IP_TTL, &v, sizeof v) == 0;
}

bool UdpSocket::set_buffers(int bytes) const {
  if (!is_open()) return false;
  int fd = static_cast<int>(handle_);
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 && ok;
  return ok;
}

void UdpSocket::close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

}  // namespace tovmira
