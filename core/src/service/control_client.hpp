// The core's own client of the daemon's control port (doctor, invite --short, the tray).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "platform/tcp_listeners.hpp"

namespace tovmira {

inline constexpr auto CONTROL_CONNECT_TIMEOUT = std::chrono::seconds(2);
inline constexpr auto CONTROL_REPLY_TIMEOUT = std::chrono::seconds(5);
// A reply longer than this is not the daemon's.
inline constexpr std::size_t CONTROL_REPLY_MAX = 16u << 20;

// The control token as ipc.token holds it, trimmed; the read error when it cannot be read.
std::expected<std::string, FileError> read_control_token();

// Where and with what a request goes.
struct ControlTarget {
  uint16_t port = 0;
  std::string token;
};
// ipc_port() and the token of the data folder (empty when unreadable).
ControlTarget local_control_target();

// Sends "{token} {command}" and returns the reply without its final line feed, or why there
// is none: "nothing answers on 127.0.0.1:{} ({})", a connection whose server end is not the
// service's (nothing is sent then), a
// send error, or a reply the daemon did not finish within 5 s. A daemon's own error arrives
// as a reply beginning with "ERR".
std::expected<std::string, std::string> daemon_request(std::string_view command);
std::expected<std::string, std::string> daemon_request_to(const ControlTarget& target, std::string_view command);

// Why the listeners that a 127.0.0.1 connection to `port` may reach must not get the token,
// none when they may: each must be root's.
std::optional<std::string> control_listener_problem(const std::vector<TcpListenerOwner>& owners, uint16_t port);
// Why the holder of the server end of our connection to `port` must not get the token, none
// when it may: it must be the system's (root, SYSTEM or an administrator).
std::optional<std::string> control_peer_problem(const std::optional<LoopbackPeer>& peer, uint16_t port);
// True for an error of daemon_request that says the port is held by something else.
bool control_port_not_ours(std::string_view error);

}  // namespace tovmira
