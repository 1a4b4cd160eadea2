// The service: installing and removing it, start at boot, and the commands behind them.
#pragma once
#include <expected>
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

}  // namespace tovmira
