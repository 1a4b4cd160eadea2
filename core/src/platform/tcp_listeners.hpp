// The system's table of listening TCP sockets.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovmira {

struct TcpListener4 {
  std::array<uint8_t, 4> address{};  // network order: 127.0.0.1 is {127, 0, 0, 1}
  uint16_t port = 0;
};
struct TcpListener6 {
  std::array<uint8_t, 16> address{};  // network order
  uint16_t port = 0;
};

// A listening socket of either family with the user owning it.
struct TcpListenerOwner {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // IPv4 in the first four bytes, network order
  uint16_t port = 0;
  uint32_t uid = 0;
};

// Listening IPv4 sockets; none when the table cannot be read.
std::optional<std::vector<TcpListener4>> tcp_listeners_v4();
// Listening IPv6 sockets; none when the table cannot be read (also when IPv6 is absent).
std::optional<std::vector<TcpListener6>> tcp_listeners_v6();
// Linux: listening sockets of both families with their owners (IPv6 rows only when IPv6 is
// there); none when the IPv4 table cannot be read. Windows: an empty list, its table names
// processes rather than users (the service binds its port for exclusive use instead).
std::optional<std::vector<TcpListenerOwner>> tcp_listener_owners();

// Who holds the server end of one of our own loopback TCP connections.
struct LoopbackPeer {
  uint32_t uid = 0;         // Linux: the socket's owner uid; Windows: 0
  bool privileged = false;  // Linux: uid 0; Windows: a process running as SYSTEM or an administrator
};
// The holder of the server end of our connection from local port `client_port` to
// `server_port` on 127.0.0.1; none when the system's table has no such row or cannot be read.
std::optional<LoopbackPeer> loopback_peer(uint16_t server_port, uint16_t client_port);

}  // namespace tovmira
