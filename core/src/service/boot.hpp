// The service: installing and removing it, start at boot, and the commands behind them.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "platform/service_manager.hpp"

namespace tovmira {

// The logged command runner.
RunCommand logged_runner();

// Registers the running executable as the service. Refused when users other than
// administrators could replace the binary; fails when the service is not there afterwards.
std::expected<void, std::string> install_service(const RunCommand& run);
// On: automatic start (installing the service when needed), then `autoconnect` saved as
// true; off: only `autoconnect` saved as false. Logs "start at boot {}".
std::expected<void, std::string> set_start_at_boot(bool on, const RunCommand& run);
std::expected<void, std::string> set_start_at_boot(bool on);

// The service's waits before it tries again for a control port another process holds, about
// half a minute in all; then its exit leaves the next try to the service manager's restart.
inline constexpr std::chrono::seconds PORT_WAITS[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                      std::chrono::seconds(4), std::chrono::seconds(8),
                                                      std::chrono::seconds(16)};
// Runs `daemon` again while it ends with 2 (the control port is taken), after each of `waits`
// in turn, and returns its last exit code. `wait` sleeps and returns false when a stop was asked
// for meanwhile: then 0, since a stop is no failure to restart from.
int retry_while_port_taken(const std::function<int()>& daemon, std::span<const std::chrono::seconds> waits,
                           const std::function<bool(std::chrono::seconds)>& wait);
// Sleeps up to `d`; false when `stop` is set meanwhile (or already).
bool sleep_unless_stopped(std::chrono::seconds d, const std::atomic<bool>& stop);

}  // namespace tovmira
