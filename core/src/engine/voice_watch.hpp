// Finds a voice server (Mumble) listening where peers reach it through the virtual network and
// publishes its port in EngineShared.voice_port.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine_shared.hpp"
#include "foundations/net.hpp"
#include "platform/tcp_listeners.hpp"

namespace tovmira {

// An IPv4 row counts on 0.0.0.0 or our virtual address; IPv6 rows are looked at only when no
// IPv4 row counted, and count on :: only. An unreadable table holds no match.
bool voice_listener_present(const std::optional<std::vector<TcpListener4>>& v4,
                            const std::optional<std::vector<TcpListener6>>& v6, Ipv4 virtual_ip, uint16_t port);
// One check: stores the port or 0 and logs the change.
void voice_check(EngineShared& shared, bool present, uint16_t port);
// Thread body: first check 2 s after start, then every 30 s; sees the stop flag within 250 ms.
void voice_watch_thread_main(std::shared_ptr<EngineShared> shared, Ipv4 virtual_ip, uint16_t port);

}  // namespace tovmira
