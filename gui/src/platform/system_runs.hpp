// System programs the tray runs itself: hidden runs, the elevated start of the service and the
// core run with administrator rights (Linux: pkexec; Windows: PowerShell's RunAs verb).
#pragma once
#include <expected>
#include <string>
#include <vector>

#include "platform/child_run.hpp"
#include "requests.hpp"

namespace tovmira {

struct CoreCommand;

// Runs `program` with `args`, hidden, and waits: "OK" on exit status 0, "{program} failed"
// otherwise, the system's text when it cannot start. A bare name is a system program (Linux:
// looked up on PATH; Windows: taken from the system folder).
TrayResult run_hidden(const std::string& program, const std::vector<std::string>& args);
// Starts the service with elevation (request code 12).
TrayResult start_service_elevated();
// Runs the core with administrator rights and waits. Exit code 1223 when the elevation was
// refused or could not be had; the core's output does not come back.
std::expected<ChildOutcome, std::string> run_core_as_admin(const CoreCommand& cmd,
                                                           const std::vector<std::string>& args);

}  // namespace tovmira
