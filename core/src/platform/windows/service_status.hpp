// The service's status reports, its registration and its restart, apart from the service manager
// so tests can drive them (Windows back-end only).
#pragma once
#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/service_manager.hpp"

namespace tovmira {

enum class ServicePhase { running, stopping, stopped };
// The record reported in `phase`; `exit_code` is the daemon's, read only when stopped.
SERVICE_STATUS service_status_for(ServicePhase phase, int exit_code);
// Whether the manager's control asks the daemon to stop (stop, preshutdown, shutdown).
bool control_stops(DWORD control);
// What the system waits at a shutdown for the daemon to stop and undo its changes (its network
// stop takes up to about 30 s), in place of the default 10 s.
inline constexpr DWORD PRESHUTDOWN_TIMEOUT_MS = 45000;

// What register_service asks of the service manager beside sc, so that tests can answer.
struct ServiceConfigCalls {
  // The command line it starts for the service (QueryServiceConfigW); none when there is no
  // such service or it cannot be read.
  std::function<std::optional<std::string>()> command;
  // Sets that command line (ChangeServiceConfigW); false when it is refused.
  std::function<bool(const std::string&)> set_command;
  // Sets the preshutdown time-out (ChangeServiceConfig2W); the error's text on failure.
  std::function<std::optional<std::string>(DWORD ms)> set_preshutdown_timeout;
};
std::expected<void, std::string> register_service_with(const std::string& exe, const RunCommand& run,
                                                       const ServiceConfigCalls& calls);

// A path from GetFinalPathNameByHandleW without its "\\?\" prefix ("\\?\UNC\" becomes "\\").
std::wstring without_long_prefix(std::wstring path);

// Starts the service through `run` ("sc start"). One that runs is stopped first ("sc stop") and
// waited for, up to `wait`, so that it starts anew with the settings as they are now; `state`
// is its current state as the service manager reports it (0 when it has none).
bool start_or_restart(const RunCommand& run, const std::function<DWORD()>& state, std::chrono::milliseconds wait);

}  // namespace tovmira
