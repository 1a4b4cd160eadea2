#include "platform/tcp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundations/text.hpp"
#include "platform/bsd_sockets.inc"

namespace tovmira {

namespace {

std::string err_text(int e) { return std::strerror(e); }

// A write to a peer that has gone must fail, not end the process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// 1 ready, 0 time-out (or interrupted), -1 error.
int poll_one(int fd, short events, std::chrono::milliseconds timeout, int& err) {
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (r < 0) {
    if (errno == EINTR) return 0;
    err = errno;
    return -1;
  }
  return r > 0 ? 1 : 0;
}

std::expected<bool, std::string> wait_for(std::intptr_t h, short events, std::chrono::milliseconds timeout) {
  int err = 0;
  int r = poll_one(static_cast<int>(h), events, timeout, err);
  if (r < 0) return std::unexpected(err_text(err));
  return r > 0;
}

// One recv or send, again after a signal; would_block when the socket has no data or room.
template <class Op>
std::expected<std::size_t, std::string> io_once(Op op, bool& would_block) {
  for (;;) {
    ssize_t n = op();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      would_block = true;
      return 0;
    }
    return std::unexpected(err_text(errno));
  }
}

}  // namespace

std::string to_string(const NetAddress& a) { return bsd_sockets::address_text(a); }

bool parse_ip_literal(std::string_view text, NetAddress& out) {
  return bsd_sockets::parse_literal(text, out);
}

std::expected<NetAddress, std::string> resolve_any(const std::string& host, uint16_t port) {
  return bsd_sockets::first_address(host, port, [](int rc) { return std::string(gai_strerror(rc)); });
}

void TcpStream::close() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
  handle_ = INVALID;
}

std::optional<NetAddress> TcpStream::local_address() const {
  return bsd_sockets::socket_endpoint<socklen_t>(static_cast<int>(handle_), false);
}
std::optional<NetAddress> TcpStream::peer_address() const {
  return bsd_sockets::socket_endpoint<socklen_t>(static_cast<int>(handle_), true);
}

std::expected<bool, std::string> TcpStream::wait_readable(std::chrono::milliseconds timeout) {
  return wait_for(handle_, POLLIN, timeout);
}
std::expected<bool, std::string> TcpStream::wait_writable(std::chrono::milliseconds timeout) {
  return wait_for(handle_, POLLOUT, timeout);
}

std::expected<std::size_t, std::string> TcpStream::recv_now(std::span<uint8_t> buf, bool& would_block) {
  would_block = false;
  if (handle_ == INVALID) return std::unexpected(std::string("socket closed"));
  int fd = static_cast<int>(handle_);
  return io_once([&] { return ::recv(fd, buf.data(), buf.size(), 0); }, would_block);
}

std::expected<std::size_t, std::string> TcpStream::send_now(std::span<const uint8_t> data, bool& would_block) {
  would_block = false;
  if (handle_ == INVALID) return std::unexpected(std::string("socket closed"));
  int fd = static_cast<int>(handle_);
  return io_once([&] { return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }, would_block);
}

std::expected<TcpStream, std::string> tcp_connect(const NetAddress& to, std::chrono::milliseconds timeout) {
  ignore_sigpipe();
  int fd = ::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(err_text(errno));
  TcpStream s(fd);
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(err_text(errno));
  sockaddr_storage ss;
  socklen_t len = bsd_sockets::to_sockaddr(to, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return s;
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(err_text(errno));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("connection timed out"));
    auto w = s.wait_writable(left);
    if (!w) return std::unexpected(w.error());
    if (*w) break;
  }
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return std::unexpected(err_text(errno));
  if (soerr != 0) return std::unexpected(err_text(soerr));
  return s;
}

void TcpListener::close() {
  if (handle_ != TcpStream::INVALID) ::close(static_cast<int>(handle_));
  handle_ = TcpStream::INVALID;
}

std::expected<TcpStream, std::string> TcpListener::accept(std::chrono::milliseconds timeout) {
  auto ready = wait_for(handle_, POLLIN, timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return TcpStream{};
  int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINTR) return TcpStream{};
    return std::unexpected(err_text(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return TcpStream(fd);
}

std::expected<TcpListener, std::string> tcp_listen_loopback(uint16_t port, bool v6, int backlog) {
  ignore_sigpipe();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(err_text(errno));
  TcpListener l(fd, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  NetAddress at;
  parse_ip_literal(v6 ? "::1" : "127.0.0.1", at);
  at.port = port;
  sockaddr_storage ss;
  socklen_t len = bsd_sockets::to_sockaddr(at, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(err_text(errno));
  if (::listen(fd, backlog) != 0) return std::unexpected(err_text(errno));
  socklen_t sl = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0 || !bsd_sockets::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), at))
    return std::unexpected(err_text(errno));
  l.set_port(at.port);
  return l;
}

std::optional<bool> exclusive_address_use(const TcpListener&) { return std::nullopt; }

std::expected<void, std::string> wait_any_readable(const TcpListener* listener, bool& listener_ready,
                                                   std::span<TcpStream* const> streams, std::span<bool> ready,
                                                   std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(streams.size() + 1);
  // poll skips a negative descriptor.
  fds.push_back({listener ? static_cast<int>(listener->native()) : -1, POLLIN, 0});
  for (const TcpStream* s : streams) fds.push_back({static_cast<int>(s->native()), POLLIN, 0});
  listener_ready = false;
  for (bool& r : ready) r = false;
  int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (n < 0) {
    if (errno == EINTR) return {};
    return std::unexpected(err_text(errno));
  }
  listener_ready = fds[0].revents != 0;
  for (std::size_t i = 0; i < streams.size() && i < ready.size(); ++i) ready[i] = fds[i + 1].revents != 0;
  return {};
}

}  // namespace tovmira
