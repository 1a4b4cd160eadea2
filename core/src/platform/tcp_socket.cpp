// The parts of TcpStream and TcpListener that are the same on every system: ownership, and
// the read and write loops over the one-shot calls each back-end provides.
#include "platform/tcp_socket.hpp"

#include <utility>

namespace tovmira {

TcpStream::~TcpStream() { close(); }
TcpStream::TcpStream(TcpStream&& o) noexcept : handle_(std::exchange(o.handle_, INVALID)) {}
TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, INVALID);
  }
  return *this;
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

TcpListener::~TcpListener() { close(); }
TcpListener::TcpListener(TcpListener&& o) noexcept
    : handle_(std::exchange(o.handle_, TcpStream::INVALID)), port_(o.port_) {}
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, TcpStream::INVALID);
    port_ = o.port_;
  }
  return *this;
}

}  // namespace tovmira
