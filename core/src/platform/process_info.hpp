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
// A daemon stops and starts its network many times, and each start makes threads that the
// stop ends. So that it stays flat: every thread allocates from one heap (called before the
// first thread; Linux: no arena per thread, whose free room a later thread would not fit in),
// and once a network stopped, the heap's free pages go back to the system (Linux: else the
// next session's buffers land on pages the last one touched). Both do nothing on Windows,
// whose process heap is one already and decommits large free blocks itself.
void share_one_heap();
void return_free_memory();

}  // namespace tovmira
