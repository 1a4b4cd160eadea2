// Who holds the other end of a loopback TCP connection: the tray sends its control token only
// to a server run by the token file's owner (Windows: uid 0 stands for SYSTEM or an
// administrator on both sides, and anyone else never matches). The connection is looked up by
// the core's own check (its exact addresses and ports, established only).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tovmira {

// The uid owning the server end of our connection from local port `client_port` to
// 127.0.0.1:`server_port`; none when that very connection cannot be found.
std::optional<uint32_t> loopback_peer_uid(uint16_t server_port, uint16_t client_port);
// The owner uid of a file; none when it cannot be read.
std::optional<uint32_t> file_owner_uid(const std::string& path);

}  // namespace tovmira
