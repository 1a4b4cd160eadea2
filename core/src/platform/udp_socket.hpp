// The network's UDP socket: IPv4, one datagram per call, close-on-exec (not inheritable).
// One thread receives while others send; sends and receives never need a lock. Closing (the
// destructor or close()) must wait until no thread uses the socket any more.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "foundations/net.hpp"

namespace tovmira {

enum class RecvErrorKind { timeout, closed, other };
struct RecvError {
  RecvErrorKind kind;
  std::string text;  // English, from the system's error; empty on time-out
};
struct Received {
  std::size_t size = 0;  // bytes written to the buffer (a longer datagram is cut to fit)
  Endpoint from;
  // 0: one datagram. Else (after enable_gro) several datagrams from `from` back to back, each
  // `segment` bytes long but the last, which may be shorter.
  std::size_t segment = 0;
  // The address the datagram was sent to (a group or ours); only from a socket of
  // bind_shared_multicast, and only where the system tells it (Linux).
  std::optional<Ipv4> to{};
};

class UdpSocket {
 public:
  UdpSocket() = default;  // closed: every operation fails
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept;
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Binds address:port (port 0: any). The error is the system's English text.
  static std::expected<UdpSocket, std::string> bind(Ipv4 address, uint16_t port);
  // Binds 0.0.0.0:port beside other programs that do the same (SO_REUSEADDR) and receives
  // what is sent to the multicast `group` on any interface. Linux: each datagram's `to` is set.
  static std::expected<UdpSocket, std::string> bind_shared_multicast(uint16_t port, Ipv4 group);

  bool is_open() const;
  // Bytes sent, or the system's error text. Never raises SIGPIPE.
  std::expected<std::size_t, std::string> send_to(std::span<const uint8_t> data, const Endpoint& to) const;
  // One datagram that leaves with IP TTL `ttl`. Linux: a control message on this datagram
  // only, so sends of other threads meanwhile keep the socket's TTL. Windows: the socket's TTL
  // is set for this send and restored after it.
  std::expected<std::size_t, std::string> send_to_ttl(std::span<const uint8_t> data, const Endpoint& to,
                                                      uint32_t ttl) const;
  // Sends the packets in order to one address in as few system calls as it can (Linux: one
  // segmented send when all but the last have one size, else one call for many). Returns how
  // many were sent before the first error, or the error when the first failed.
  std::expected<std::size_t, std::string> send_batch(std::span<const std::span<const uint8_t>> packets,
                                                     const Endpoint& to) const;
  // Lets the system hand over runs of same-sized datagrams of one sender in one receive (see
  // Received::segment). False when it cannot (Windows); receives then stay one datagram each.
  bool enable_gro() const;
  // Waits at most `timeout` (0: no wait) for one datagram. Time-out: kind timeout; a closed
  // socket: kind closed. Datagrams from IPv6 sources are never reported (the socket is IPv4).
  std::expected<Received, RecvError> recv_from(std::span<uint8_t> buffer,
                                               std::chrono::milliseconds timeout) const;
  // Waits at most `timeout` until a datagram (or an error) is waiting; false on time-out and
  // when the socket is closed.
  bool wait_readable(std::chrono::milliseconds timeout) const;
  // The bound port; none when it cannot be read or the socket is closed.
  std::optional<uint16_t> local_port() const;
  // IP_TTL of outgoing unicast datagrams; none when it cannot be read.
  std::optional<uint32_t> ttl() const;
  bool set_ttl(uint32_t ttl) const;
  // Send and receive buffer sizes; false when either cannot be set.
  bool set_buffers(int bytes) const;
  void close();

 private:
  explicit UdpSocket(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

}  // namespace tovmira
