// The service's status reports and its restart, apart from the service manager so tests can
// drive them (Windows back-end only).
#pragma once
#include <windows.h>

#include <chrono>
#include <functional>

#include "platform/service_manager.hpp"

namespace tovmira {

enum class ServicePhase { running, stopping, stopped };
// The record reported in `phase`; `exit_code` is the daemon's, read only when stopped.
SERVICE_STATUS service_status_for(ServicePhase phase, int exit_code);

// Starts the service through `run` ("sc start"). One that runs is stopped first ("sc stop") and
// waited for, up to `wait`, so that it starts anew with the settings as they are now; `state`
// is its current state as the service manager reports it (0 when it has none).
bool start_or_restart(const RunCommand& run, const std::function<DWORD()>& state, std::chrono::milliseconds wait);

}  // namespace tovmira
