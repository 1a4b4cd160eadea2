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

#include "foundations/text.hpp"

namespace tovmira {

namespace {

std::string err_text(int e) { return std::strerror(e); }

// A write to a peer that has gone must fail, not end the process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

socklen_t to_sockaddr(const NetAddress& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    std::memcpy(&s6->sin6_addr, a.addr.data(), 16);
    return sizeof *s6;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(a.port);
  std::memcpy(&s4->sin_addr, a.addr.data(), 4);
  return sizeof *s4;
}

bool from_sockaddr(const sockaddr* sa, NetAddress& out) {
  if (sa->sa_family == AF_INET) {
    auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
    out = {};
    std::memcpy(out.addr.data(), &s4->sin_addr, 4);
    out.port = ntohs(s4->sin_port);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    out = {};
    out.v6 = true;
    std::memcpy(out.addr.data(), &s6->sin6_addr, 16);
    out.port = ntohs(s6->sin6_port);
    return true;
  }
  return false;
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

}  // namespace

std::string to_string(const NetAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.addr.data(), buf, sizeof buf);
  return a.v6 ? strf("[{}]:{}", buf, a.port) : strf("{}:{}", buf, a.port);
}

bool parse_ip_literal(std::string_view text, NetAddress& out) {
  std::string s(text);
  out = {};
  if (inet_pton(AF_INET, s.c_str(), out.addr.data()) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), out.addr.data()) == 1) {
    out.v6 = true;
    return true;
  }
  out = {};
  return false;
}

std::expected<NetAddress, std::string> resolve_any(const std::string& host, uint16_t port) {
  // Winsock takes an empty name for the local host; nobody means that.
  if (host.empty()) return std::unexpected(std::string("no host name"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
  NetAddress out;
  bool found = false;
  for (addrinfo* ai = res; ai && !found; ai = ai->ai_next) found = from_sockaddr(ai->ai_addr, out);
  freeaddrinfo(res);
  if (!found) return std::unexpected(std::string("no address"));
  out.port = port;
  return out;
}

TcpStream::~TcpStream() { close(); }
TcpStream::TcpStream(TcpStream&& o) noexcept : handle_(o.handle_) { o.handle_ = INVALID; }
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    o.handle_ = INVALID;
  }
  return *this;
}

void TcpStream::close() {
  if (handle_ != INVALID) ::close(static_cast<int>(handle_));
  handle_ = INVALID;
}

std::expected<bool, std::string> TcpStream::wait_readable(std::chrono::milliseconds timeout) {
  int err = 0;
  int r = poll_one(static_cast<int>(handle_), POLLIN, timeout, err);
  if (r < 0) return std::unexpected(err_text(err));
  return r > 0;
}

std::expected<bool, std::string> TcpStream::wait_writable(std::chrono::milliseconds timeout) {
  int err = 0;
  int r = poll_one(static_cast<int>(handle_), POLLOUT, timeout, err);
  if (r < 0) return std::unexpected(err_text(err));
  return r > 0;
}

std::expected<std::size_t, std::string> TcpStream::recv_now(std::span<uint8_t> buf, bool& would_block) {
  would_block = false;
  if (handle_ == INVALID) return std::unexpected(std::string("socket closed"));
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(handle_), buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      would_block = true;
      return 0;
    }
    return std::unexpected(err_text(errno));
  }
}

std::expected<std::size_t, std::string> TcpStream::send_now(std::span<const uint8_t> data, bool& would_block) {
  would_block = false;
  if (handle_ == INVALID) return std::unexpected(std::string("socket closed"));
  for (;;) {
    ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      would_block = true;
      return 0;
    }
    return std::unexpected(err_text(errno));
  }
}

std::expected<ReadResult, std::string> TcpStream::read_some(std::span<uint8_t> buf,
                                                            std::chrono::milliseconds timeout) {
  auto ready = wait_readable(timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return ReadResult{ReadStatus::timeout, 0};
  bool wb = false;
  auto n = recv_now(buf, wb);
  if (!n) return std::unexpected(n.error());
  if (wb) return ReadResult{ReadStatus::timeout, 0};
  if (*n == 0) return ReadResult{ReadStatus::closed, 0};
  return ReadResult{ReadStatus::data, *n};
}

std::expected<void, std::string> TcpStream::write_all(std::span<const uint8_t> data,
                                                      std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    bool wb = false;
    auto n = send_now(data, wb);
    if (!n) return std::unexpected(n.error());
    data = data.subspan(*n);
    if (!wb) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::string("send timed out"));
    auto w = wait_writable(left);
    if (!w) return std::unexpected(w.error());
  }
  return {};
}

std::expected<TcpStream, std::string> tcp_connect(const NetAddress& to, std::chrono::milliseconds timeout) {
  ignore_sigpipe();
  int fd = ::socket(to.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(err_text(errno));
  TcpStream s(fd);
  int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(err_text(errno));
  sockaddr_storage ss;
  socklen_t len = to_sockaddr(to, ss);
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

TcpListener::~TcpListener() { close(); }
TcpListener::TcpListener(TcpListener&& o) noexcept : handle_(o.handle_), port_(o.port_) {
  o.handle_ = TcpStream::INVALID;
}
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = o.handle_;
    port_ = o.port_;
    o.handle_ = TcpStream::INVALID;
  }
  return *this;
}
void TcpListener::close() {
  if (handle_ != TcpStream::INVALID) ::close(static_cast<int>(handle_));
  handle_ = TcpStream::INVALID;
}

std::expected<TcpStream, std::string> TcpListener::accept(std::chrono::milliseconds timeout) {
  int err = 0;
  int r = poll_one(static_cast<int>(handle_), POLLIN, timeout, err);
  if (r < 0) return std::unexpected(err_text(err));
  if (r == 0) return TcpStream{};
  int fd = ::accept4(static_cast<int>(handle_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno == EAGAIN || errno == EINTR) return TcpStream{};
    return std::unexpected(err_text(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return TcpStream(fd);
}

std::expected<TcpListener, std::string> tcp_listen_loopback(uint16_t port, bool v6) {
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
  socklen_t len = to_sockaddr(at, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(err_text(errno));
  if (::listen(fd, 16) != 0) return std::unexpected(err_text(errno));
  socklen_t sl = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0 || !from_sockaddr(reinterpret_cast<sockaddr*>(&ss), at))
    return std::unexpected(err_text(errno));
  l.set_port(at.port);
  return l;
}

}  // namespace tovmira
