// The system's table of listening TCP sockets.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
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
  uint64_t inode = 0;  // Linux: the socket's inode, 0 when the row names none
};

// Whether a connection to 127.0.0.1 on the row's port reaches this listener: one on 127.0.0.1
// or on the wildcard address of either family.
inline bool reaches_loopback4(const TcpListenerOwner& row) {
  constexpr std::array<uint8_t, 16> any{};
  constexpr std::array<uint8_t, 16> loopback4{127, 0, 0, 1};
  constexpr std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return row.address == any || (row.v6 ? row.address == mapped : row.address == loopback4);
}

// Listening IPv4 sockets; none when the table cannot be read.
std::optional<std::vector<TcpListener4>> tcp_listeners_v4();
// Listening IPv6 sockets; none when the table cannot be read (also when IPv6 is absent).
std::optional<std::vector<TcpListener6>> tcp_listeners_v6();
// Listening sockets of both families with their owners (IPv6 rows only when IPv6 is there);
// none when the IPv4 table cannot be read. Linux: `uid` is the socket's owner. Windows: the
// table names processes, so `uid` is 0 for the service's process (see `loopback_peer`), else
// its process id (0xFFFFFFFF when the table names none).
std::optional<std::vector<TcpListenerOwner>> tcp_listener_owners();

// Who holds the server end of one of our own loopback TCP connections.
struct LoopbackPeer {
  uint32_t uid = 0;         // Linux: the socket's owner uid; Windows: 0
  // Linux: uid 0. Windows: the installed service's process, or one whose token (where it can be
  // opened) is SYSTEM's or an elevated administrator's.
  bool privileged = false;
  std::string user{};  // Windows: the owning process's user SID ("S-1-5-..."), empty when unknown
};
// The holder of the server end of our connection from local port `client_port` to
// `server_port` on 127.0.0.1; none when the system's table has no such row or cannot be read.
std::optional<LoopbackPeer> loopback_peer(uint16_t server_port, uint16_t client_port);

// Who holds a listening socket that 127.0.0.1:`port` cannot be bound beside.
struct PortHolder {
  std::optional<uint32_t> uid;  // Linux
  std::optional<uint32_t> pid;  // Linux: where the process can be found; Windows: from the table
  std::string program;          // Linux: the holder's program, where it can be read
  std::string user;             // Windows: the process's account (or its SID), where it can be read
  bool privileged = false;      // as for LoopbackPeer
};
// The holder of a listener on `port` that a connection to 127.0.0.1 reaches; none when the
// table names none or cannot be read.
std::optional<PortHolder> control_port_holder(uint16_t port);

}  // namespace tovmira
