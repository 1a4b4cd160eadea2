// Who holds the other end of a loopback TCP connection: the tray sends its control token only
// to a server run by the token file's owner (Windows: uid 0 stands for SYSTEM or an
// administrator on both sides, and anyone else never matches).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovmira {

// The local port of a connected socket; 0 when unknown.
uint16_t socket_local_port(std::intptr_t handle);
// The uid owning the socket whose local port is `server_port` and remote port `client_port`
// (the server end of our own connection); none when no such row exists.
std::optional<uint32_t> loopback_peer_uid(uint16_t server_port, uint16_t client_port);
// The owner uid of a file; none when it cannot be read.
std::optional<uint32_t> file_owner_uid(const std::string& path);

// The uid of the row of a kernel TCP table text (IPv4 or IPv6 form) with that local and
// remote port; LISTEN rows and malformed rows are skipped.
std::optional<uint32_t> tcp_table_peer_uid(std::string_view table, uint16_t local_port,
                                           uint16_t remote_port);

}  // namespace tovmira
