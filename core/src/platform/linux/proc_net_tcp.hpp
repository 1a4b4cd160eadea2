// Reading the kernel's /proc/net/tcp and /proc/net/tcp6 tables.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/tcp_listeners.hpp"

namespace tovmira {

// LISTEN rows (state 0A) of a /proc/net/tcp text; malformed rows are skipped.
std::vector<TcpListener4> parse_proc_net_tcp(std::string_view text);
// LISTEN rows of a /proc/net/tcp6 text; malformed rows are skipped.
std::vector<TcpListener6> parse_proc_net_tcp6(std::string_view text);
// LISTEN rows that also name their owner's uid; v6 selects the tcp6 layout.
std::vector<TcpListenerOwner> parse_proc_net_tcp_owners(std::string_view text, bool v6);
// The uid of the established row from 127.0.0.1:server_port to 127.0.0.1:client_port (IPv4 or
// IPv4-mapped); none when there is none, or when two such rows name different owners.
std::optional<uint32_t> parse_proc_net_tcp_peer(std::string_view text, bool v6, uint16_t server_port,
                                                uint16_t client_port);

}  // namespace tovmira
