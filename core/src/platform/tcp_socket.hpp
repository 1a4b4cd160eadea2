// TCP client streams (IPv4 and IPv6). Sockets are close-on-exec (Windows: not inheritable) and
// non-blocking; every wait is a poll with a time-out. Sends never raise SIGPIPE.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovmira {

struct NetAddress {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes, network order
  uint16_t port = 0;
};
// "a.b.c.d:port" or "[v6]:port".
std::string to_string(const NetAddress& a);
// A literal IPv4 or IPv6 address (no port, no brackets); false when `text` is a host name.
bool parse_ip_literal(std::string_view text, NetAddress& out);

// The system resolver's first address of any family for (host, port); the resolver's text on
// failure (also for an empty host). Blocks.
std::expected<NetAddress, std::string> resolve_any(const std::string& host, uint16_t port);

enum class ReadStatus { data, timeout, closed };
struct ReadResult {
  ReadStatus status = ReadStatus::timeout;
  std::size_t n = 0;
};

// A connected byte stream: plain TCP, or TLS over TCP.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Waits at most `timeout` for bytes; an interrupted or timed-out wait is `timeout`, an orderly
  // end of the stream `closed`, anything else the system's error text.
  virtual std::expected<ReadResult, std::string> read_some(std::span<uint8_t> buf,
                                                           std::chrono::milliseconds timeout) = 0;
  // Sends everything, waiting at most `timeout` for room; the error text on failure or time-out.
  virtual std::expected<void, std::string> write_all(std::span<const uint8_t> data,
                                                     std::chrono::milliseconds timeout) = 0;
};

class TcpStream final : public ByteStream {
 public:
  TcpStream() = default;
  ~TcpStream() override;
  TcpStream(TcpStream&& o) noexcept;
  TcpStream& operator=(TcpStream&& o) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  std::expected<ReadResult, std::string> read_some(std::span<uint8_t> buf,
                                                   std::chrono::milliseconds timeout) override;
  std::expected<void, std::string> write_all(std::span<const uint8_t> data,
                                             std::chrono::milliseconds timeout) override;
  // Waits until the socket is readable (true) or the time is up (false).
  std::expected<bool, std::string> wait_readable(std::chrono::milliseconds timeout);
  std::expected<bool, std::string> wait_writable(std::chrono::milliseconds timeout);
  // One non-blocking receive / send: 0 with would_block set when nothing could move.
  std::expected<std::size_t, std::string> recv_now(std::span<uint8_t> buf, bool& would_block);
  std::expected<std::size_t, std::string> send_now(std::span<const uint8_t> data, bool& would_block);

  bool is_open() const { return handle_ != INVALID; }
  std::intptr_t native() const { return handle_; }
  // The connection's two ends; none when the system cannot say.
  std::optional<NetAddress> local_address() const;
  std::optional<NetAddress> peer_address() const;
  void close();

  static constexpr std::intptr_t INVALID = -1;
  explicit TcpStream(std::intptr_t h) : handle_(h) {}

 private:
  std::intptr_t handle_ = INVALID;
};

// Connects within `timeout` with TCP_NODELAY set; the system's error text on failure,
// "connection timed out" when the time runs out.
std::expected<TcpStream, std::string> tcp_connect(const NetAddress& to, std::chrono::milliseconds timeout);

// A listener on 127.0.0.1 (or ::1) for tests and local servers; port 0 picks one.
class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  uint16_t port() const { return port_; }
  // A connection within `timeout`; an empty stream on time-out.
  std::expected<TcpStream, std::string> accept(std::chrono::milliseconds timeout);
  void close();
  std::intptr_t native() const { return handle_; }
  explicit TcpListener(std::intptr_t h, uint16_t port) : handle_(h), port_(port) {}
  void set_port(uint16_t p) { port_ = p; }

 private:
  std::intptr_t handle_ = TcpStream::INVALID;
  uint16_t port_ = 0;
};
// Linux sets SO_REUSEADDR and never SO_REUSEPORT (that would let another socket share the
// port); Windows binds with SO_EXCLUSIVEADDRUSE. A failed listen fails like a failed bind.
std::expected<TcpListener, std::string> tcp_listen_loopback(uint16_t port, bool v6 = false, int backlog = 16);
// Windows: the listener's SO_EXCLUSIVEADDRUSE as the system reads it back; Linux: none.
std::optional<bool> exclusive_address_use(const TcpListener& listener);

// Waits at most `timeout` until the listener has a connection waiting or one of `streams` has
// bytes (or its end) to read. `ready` (as long as `streams`) and `listener_ready` say which.
// A null listener is not watched (listener_ready stays false).
std::expected<void, std::string> wait_any_readable(const TcpListener* listener, bool& listener_ready,
                                                   std::span<TcpStream* const> streams, std::span<bool> ready,
                                                   std::chrono::milliseconds timeout);

}  // namespace tovmira
