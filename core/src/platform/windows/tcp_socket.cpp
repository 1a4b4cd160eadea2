#include "platform/tcp_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <mutex>

#include "foundations/text.hpp"

namespace tovmira {

namespace {

void winsock_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

std::string err_text(int code) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  if (n == 0 || !msg) {
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  }
  std::string out;
  if (n && msg) {
    int len = WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, msg, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    LocalFree(msg);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out.empty() ? strf("socket error {}", code) : out;
}

SOCKET sock(std::intptr_t h) { return static_cast<SOCKET>(h); }

int to_sockaddr(const NetAddress& a, sockaddr_storage& ss) {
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

}  // namespace

std::string to_string(const NetAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.addr.data(), buf, sizeof buf);
  return a.v6 ? strf("[{}]:{}", buf, a.port) : strf("{}:{}", buf, a.port);
}

bool parse_ip_literal(std::string_view text, NetAddress& out) {
  winsock_init();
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
  winsock_init();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(err_text(rc));
  NetAddress out;
  bool found = false;
  for (addrinfo* ai = res; ai && !found; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::memcpy(out.addr.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      found = true;
    } else if (ai->ai_family == AF_INET6) {
      out.v6 = true;
      std::memcpy(out.addr.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      found = true;
    }
  }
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
  if (handle_ != INVALID) closesocket(sock(handle_));
  handle_ = INVALID;
}

std::expected<bool, std::string> TcpStream::wait_readable(std::chrono::milliseconds timeout) {
  int err = 0;
  int r = wait_one(handle_, false, timeout, err);
  if (r < 0) return std::unexpected(err_text(err));
  return r > 0;
}
std::expected<bool, std::string> TcpStream::wait_writable(std::chrono::milliseconds timeout) {
  int err = 0;
  int r = wait_one(handle_, true, timeout, err);
  if (r < 0) return std::unexpected(err_text(err));
  return r > 0;
}

std::expected<std::size_t, std::string> TcpStream::recv_now(std::span<uint8_t> buf, bool& would_block) {
  would_block = false;
  if (handle_ == INVALID) return std::unexpected(std::string("socket closed"));
  int n = ::recv(sock(handle_), reinterpret_cast<char*>(buf.data()),
                 static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30)), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINTR) {
    would_block = true;
    return 0;
  }
  return std::unexpected(err_text(e));
}

std::expected<std::size_t, std::string> TcpStream::send_now(std::span<const uint8_t> data, bool& would_block) {
  would_block = false;
  if (handle_ == INVALID) return std::unexpected(std::string("socket closed"));
  int n = ::send(sock(handle_), reinterpret_cast<const char*>(data.data()),
                 static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINTR) {
    would_block = true;
    return 0;
  }
  return std::unexpected(err_text(e));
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

namespace {
std::expected<SOCKET, std::string> new_socket(int family) {
  winsock_init();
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
  int len = to_sockaddr(to, ss);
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
  if (handle_ != TcpStream::INVALID) closesocket(sock(handle_));
  handle_ = TcpStream::INVALID;
}

std::expected<TcpStream, std::string> TcpListener::accept(std::chrono::milliseconds timeout) {
  int err = 0;
  int r = wait_one(handle_, false, timeout, err);
  if (r < 0) return std::unexpected(err_text(err));
  if (r == 0) return TcpStream{};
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

std::expected<TcpListener, std::string> tcp_listen_loopback(uint16_t port, bool v6) {
  auto s0 = new_socket(v6 ? AF_INET6 : AF_INET);
  if (!s0) return std::unexpected(s0.error());
  TcpListener l(static_cast<std::intptr_t>(*s0), 0);
  BOOL one = TRUE;
  setsockopt(*s0, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  NetAddress at;
  parse_ip_literal(v6 ? "::1" : "127.0.0.1", at);
  at.port = port;
  sockaddr_storage ss;
  int len = to_sockaddr(at, ss);
  if (::bind(*s0, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::unexpected(err_text(WSAGetLastError()));
  if (::listen(*s0, 16) != 0) return std::unexpected(err_text(WSAGetLastError()));
  int sl = sizeof ss;
  if (getsockname(*s0, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return std::unexpected(err_text(WSAGetLastError()));
  l.set_port(ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port));
  return l;
}

}  // namespace tovmira
