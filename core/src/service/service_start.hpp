// Asking the system's service manager to start the installed service.
#pragma once
#include <expected>
#include <string>

namespace tovmira {

// Linux: `systemctl start` of the unit; Windows: "sc start" of the service. The error says
// why it did not start (the tool's own words when it gave any).
std::expected<void, std::string> start_service();

}  // namespace tovmira
