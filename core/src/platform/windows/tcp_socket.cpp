#include "platform/tcp_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundations/text.hpp"
#include "platform/bsd_sockets.inc"
#include "platform/windows/win_text.hpp"
#include "platform/winsock_init.hpp"

namespace tovmira {

namespace {

std::string err_text(int code) {
  std::string out = system_message_text(static_cast<unsigned long>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (out.empty()) out = system_message_text(static_cast<unsigned long>(code), 0);
  return out.empty() ? strf("socket error {}", code) : out;
}

SOCKET sock(std::intptr_t h) { return static_cast<SOCKET>(h); }

// 1 ready, 0 time-out, -1 error (code in err). select() copes with failed connects, which
// WSAPoll does not report on older systems.
int wait_one(std::intptr_t h, bool write, std::chrono::milliseconds timeout, int& err) {
  fd_set rs, ws, es;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_ZERO(&es);
  FD_SET(sock(h), write ? &ws : &rs);
  FD_SET(sock(h), &es);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  int r = select(0, &rs, &ws, &es, &tv);
  if (r == SOCKET_ERROR) {
    err = WSAGetLastError();
    return -1;
  }
  return r > 0 ? 1 : 0;
}

std::expected<bool, std::string> wait_for(std::intptr_t h, bool write, std::chrono::milliseconds timeout) {
  int err = 0;
  int r = wait_one(h, write, timeout, err);
  if (r < 0) return std::unexpected(err_text(err));
  return r > 0;
}

// The outcome of one recv or send: an interrupted call counts as would-block.
std::expected<std::size_t, std::string> io_result(int n, bool& would_block) {
  if (n >= 0) return static_cast<std::size_t>(n);
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINTR) {
    would_block = true;
    return 0;
  }
  return std::unexpected(err_text(e));
}

// Winsock counts in int.
int io_len(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1 << 30)); }

}  // namespace

std::string to_string(const NetAddress& a) { return bsd_sockets::address_text(a); }

bool parse_ip_literal(std::string_view text, NetAddress& out) {
  ensure_winsock();
  return bsd_sockets::parse_literal(text, out);
}

std::expected<NetAddress, std::string> resolve_any(const std::string& host, uint16_t port) {
  ensure_winsock();
  return bsd_sockets::first_address(host, port, err_text);
}

void TcpStream::close() {
  if (handle_ != INVALID) closesocket(sock(handle_));
  handle_ = INVALID;
}

std::optional<NetAddress> TcpStream::local_address() const {
  return bsd_sockets::socket_endpoint<int>(sock(handle_), false);
}
std::optional<NetAddress> TcpStream::peer_address() const {
  return bsd_sockets::socket_endpoint<int>(sock(handle_), true);
}

std::expected<bool, std::string> TcpStream::wait_readable(std::chrono::milliseconds timeout) {
  return wait_for(handle_, false, timeout);
}
std::expected<bool, std::string> TcpStream::wait_writable(std::chrono::milliseconds timeout) {
  return wait_for(handle_, true, timeout);
}

std::expected<std::size_t, std::string> TcpStream::recv_now(std::span<uint8_t> buf, bool& would_block) {
  would_block = false;
  if (handle_ == INVALID) return std::unexpected(std::string("socket closed"));
  return io_result(::recv(sock(handle_), reinterpret_cast<char*>(buf.data()), io_len(buf.size()), 0), would_block);
}

std::expected<std::size_t, std::string> TcpStream::send_now(std::span<const uint8_t> data, bool& would_block) {
  would_block = false;
  if (handle_ == INVALID) return std::unexpected(std::string("socket closed"));
  return io_result(::send(sock(handle_), reinterpret_cast<const char*>(data.data()), io_len(data.size()), 0),
                   would_block);
}

namespace {
std::expected<SOCKET, std::string> new_socket(int family) {
  ensure_winsock();
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(err_text(WSAGetLastError()));
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  return s;
}
}  // namespace

std::expected<TcpStream, std::string> tcp_connect(const NetAddress& to, std::chrono::milliseconds timeout) {
  auto s0 = new_socket(to.v6 ? AF_INET6 : AF_INET);
  if (!s0) return std::unexpected(s0.error());
  TcpStream s(static_cast<std::intptr_t>(*s0));
  BOOL one = TRUE;
  if (setsockopt(*s0, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0)
    return std::unexpected(err_text(WSAGetLastError()));
  sockaddr_storage ss;
  int len = bsd_sockets::to_sockaddr(to, ss);
  if (::connect(*s0, reinterpret_cast<sockaddr*>(&ss), len) == 0) return s;
  int e = WSAGetLastError();
  if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) return std::unexpected(err_text(e));
  fd_set ws, es;
  FD_ZERO(&ws);
  FD_ZERO(&es);
  FD_SET(*s0, &ws);
  FD_SET(*s0, &es);
  timeval tv;
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  int r = select(0, nullptr, &ws, &es, &tv);
  if (r == SOCKET_ERROR) return std::unexpected(err_text(WSAGetLastError()));
  if (r == 0) return std::unexpected(std::string("connection timed out"));
  int soerr = 0;
  int sl = sizeof soerr;
  getsockopt(*s0, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &sl);
  if (FD_ISSET(*s0, &es) || soerr != 0) return std::unexpected(err_text(soerr ? soerr : WSAECONNREFUSED));
  return s;
}

void TcpListener::close() {
  if (handle_ != TcpStream::INVALID) closesocket(sock(handle_));
  handle_ = TcpStream::INVALID;
}

std::expected<TcpStream, std::string> TcpListener::accept(std::chrono::milliseconds timeout) {
  auto ready = wait_for(handle_, false, timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return TcpStream{};
  SOCKET s = ::accept(sock(handle_), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    int e = WSAGetLastError();
    if (e == WSAEWOULDBLOCK || e == WSAEINTR) return TcpStream{};
    return std::unexpected(err_text(e));
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long nb = 1;
  ioctlsocket(s, FIONBIO, &nb);
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return TcpStream(static_cast<std::intptr_t>(s));
}

std::expected<TcpListener, std::string> tcp_listen_loopback(uint16_t port, bool v6, int backlog) {
  auto s0 = new_socket(v6 ? AF_INET6 : AF_INET);
  if (!s0) return std::unexpected(s0.error());
  TcpListener l(static_cast<std::intptr_t>(*s0), 0);
  BOOL one = TRUE;
  setsockopt(*s0, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  NetAddress at;
  parse_ip_literal(v6 ? "::1" : "127.0.0.1", at);
  at.port = port;
  sockaddr_storage ss;
  int len = bsd_sockets::to_sockaddr(at, ss);
  if (::bind(*s0, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(err_text(WSAGetLastError()));
  if (::listen(*s0, backlog) != 0) return std::unexpected(err_text(WSAGetLastError()));
  int sl = sizeof ss;
  if (getsockname(*s0, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return std::unexpected(err_text(WSAGetLastError()));
  l.set_port(ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  return l;
}

std::optional<bool> exclusive_address_use(const TcpListener& listener) {
  BOOL on = FALSE;
  int len = sizeof on;
  if (getsockopt(sock(listener.native()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&on), &len) != 0)
    return std::nullopt;
  return on != FALSE;
}

std::expected<void, std::string> wait_any_readable(const TcpListener* listener, bool& listener_ready,
                                                   std::span<TcpStream* const> streams, std::span<bool> ready,
                                                   std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(streams.size() + 1);
  const std::size_t first = listener ? 1 : 0;
  if (listener) fds.push_back({sock(listener->native()), POLLRDNORM, 0});
  for (const TcpStream* s : streams) fds.push_back({sock(s->native()), POLLRDNORM, 0});
  listener_ready = false;
  for (bool& r : ready) r = false;
  if (fds.empty()) {
    Sleep(static_cast<DWORD>(timeout.count()));
    return {};
  }
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(timeout.count()));
  if (n == SOCKET_ERROR) return std::unexpected(err_text(WSAGetLastError()));
  listener_ready = listener && fds[0].revents != 0;
  for (std::size_t i = 0; i < streams.size() && i < ready.size(); ++i) ready[i] = fds[i + first].revents != 0;
  return {};
}

}  // namespace tovmira
