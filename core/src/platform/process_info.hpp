// Rights of the running process and the console stop signal.
#pragma once
#include <atomic>
#include <string_view>

namespace tovmira {

// This process's id.
unsigned long current_process_id();

// Member of Administrators (Windows) / effective uid 0 (Linux).
bool is_administrator();
// How a user gets those rights here: "an Administrator command prompt" / "sudo or as root".
std::string_view administrator_hint();

// The one process-wide stop flag; set by the console or service control handler.
std::atomic<bool>& process_stop_flag();
// Ctrl+C and friends (Linux: SIGINT, SIGTERM, SIGHUP, SIGQUIT) set process_stop_flag().
void install_console_stop_handler();
// The stop the handler asked for is done (network stopped, changes reverted). Windows: closing
// the console, logoff and shutdown end the process once the handler returns, so the handler
// waits for this; Linux: nothing to do.
void console_stop_finished();
// Writes to closed sockets must not end the process.
void ignore_sigpipe();

}  // namespace tovmira
