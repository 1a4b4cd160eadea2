#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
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

// One segmented send carries at most this many datagrams and bytes (the system's limits).
constexpr std::size_t GSO_SEGMENTS = 64;
constexpr std::size_t GSO_BYTES = 65507;

// One datagram into buffer, with the GRO segment size when the system joined several and
// the address it was sent to when the socket asked for it. -1 with errno on failure; 0 with
// family AF_UNSPEC left when no IPv4 source.
ssize_t receive_once(int fd, std::span<uint8_t> buffer, sockaddr_in& sa, std::size_t& segment,
                     std::optional<Ipv4>& to) {
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return n;
  segment = 0;
  to.reset();
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to = Ipv4{ntohl(info.ipi_addr.s_addr)};
    }
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0 && static_cast<std::size_t>(size) < static_cast<std::size_t>(n)) segment = static_cast<std::size_t>(size);
    }
  }
  n = std::min<ssize_t>(n, static_cast<ssize_t>(buffer.size()));
  // A cut run keeps its whole datagrams only.
  if ((msg.msg_flags & MSG_TRUNC) && segment != 0) n -= n % static_cast<ssize_t>(segment);
  return n;
}
}  // namespace

std::expected<UdpSocket, std::string> UdpSocket::bind(Ipv4 address, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(errno_text(errno));
  UdpSocket sock(fd);
  sockaddr_in sa = to_sockaddr(Endpoint{address, port});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(errno_text(errno));
  return sock;
}

std::expected<UdpSocket, std::string> UdpSocket::bind_shared_multicast(uint16_t port, Ipv4 group) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(errno_text(errno));
  UdpSocket sock(fd);
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(errno_text(errno));
  sockaddr_in sa = to_sockaddr(Endpoint{Ipv4{0}, port});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return std::unexpected(errno_text(errno));
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(group.value);
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  (void)setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);  // 224.0.0.1 is joined already
  // Whether a datagram went to the group or to us alone.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) return std::unexpected(errno_text(errno));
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

std::expected<std::size_t, std::string> UdpSocket::send_to_ttl(std::span<const uint8_t> data, const Endpoint& to,
                                                                uint32_t ttl) const {
  if (!is_open()) return std::unexpected(std::string("socket closed"));
  sockaddr_in sa = to_sockaddr(to);
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  const int v = static_cast<int>(std::min<uint32_t>(ttl, 255));
  std::memcpy(CMSG_DATA(c), &v, sizeof v);
  for (;;) {
    ssize_t n = ::sendmsg(static_cast<int>(handle_), &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno_text(errno));
  }
}

std::expected<std::size_t, std::string> UdpSocket::send_batch(std::span<const std::span<const uint8_t>> packets,
                                                              const Endpoint& to) const {
  if (!is_open()) return std::unexpected(std::string("socket closed"));
  const int fd = static_cast<int>(handle_);
  sockaddr_in sa = to_sockaddr(to);
  std::size_t sent = 0;
  while (sent < packets.size()) {
    // The longest run that one segmented send can carry: one size, a shorter one only last.
    iovec iov[GSO_SEGMENTS];
    const std::size_t seg = packets[sent].size();
    std::size_t n = 0, bytes = 0;
    while (sent + n < packets.size() && n < GSO_SEGMENTS) {
      const std::size_t len = packets[sent + n].size();
      if (len > seg || bytes + len > GSO_BYTES) break;
      iov[n] = {const_cast<uint8_t*>(packets[sent + n].data()), len};
      bytes += len;
      ++n;
      if (len < seg) break;
    }
    if (n == 0) n = 1, iov[0] = {const_cast<uint8_t*>(packets[sent].data()), seg};
    if (n >= 2 && seg > 0) {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr msg{};
      msg.msg_name = &sa;
      msg.msg_namelen = sizeof sa;
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      ssize_t r;
      do r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      while (r < 0 && errno == EINTR);
      if (r >= 0) {
        sent += n;
        continue;
      }
      // No segmentation on this path (a datagram above the link MTU, no checksum offload):
      // the same run one datagram a time.
    }
    mmsghdr msgs[GSO_SEGMENTS] = {};
    for (std::size_t k = 0; k < n; ++k) {
      msgs[k].msg_hdr.msg_name = &sa;
      msgs[k].msg_hdr.msg_namelen = sizeof sa;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    int r;
    do r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
      if (sent == 0) return std::unexpected(errno_text(r < 0 ? errno : EIO));
      return sent;
    }
    sent += static_cast<std::size_t>(r);
  }
  return sent;
}

bool UdpSocket::enable_gro() const {
  if (!is_open()) return false;
  int on = 1;
  return ::setsockopt(static_cast<int>(handle_), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::expected<Received, RecvError> UdpSocket::recv_from(std::span<uint8_t> buffer,
                                                        std::chrono::milliseconds timeout) const {
  if (!is_open()) return std::unexpected(RecvError{RecvErrorKind::closed, "socket closed"});
  int fd = static_cast<int>(handle_);
  auto received = [](ssize_t n, const sockaddr_in& sa, std::size_t segment, std::optional<Ipv4> to) {
    return Received{static_cast<std::size_t>(n), Endpoint{Ipv4{ntohl(sa.sin_addr.s_addr)}, ntohs(sa.sin_port)},
                    segment, to};
  };
  // Under load a datagram is usually waiting: try it before sleeping in poll.
  {
    sockaddr_in sa{};
    std::size_t segment = 0;
    std::optional<Ipv4> to;
    ssize_t n = receive_once(fd, buffer, sa, segment, to);
    if (n >= 0 && sa.sin_family == AF_INET) return received(n, sa, segment, to);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(RecvError{RecvErrorKind::other, errno_text(errno)});
    if (timeout.count() <= 0 && n < 0 && errno != EINTR)  // a try: one system call when nothing waits
      return std::unexpected(RecvError{RecvErrorKind::timeout, ""});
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
    std::size_t segment = 0;
    std::optional<Ipv4> to;
    ssize_t n = receive_once(fd, buffer, sa, segment, to);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(RecvError{RecvErrorKind::other, errno_text(errno)});
    }
    if (sa.sin_family != AF_INET) continue;
    return received(n, sa, segment, to);
  }
}

bool UdpSocket::wait_readable(std::chrono::milliseconds timeout) const {
  if (!is_open()) return false;
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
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
