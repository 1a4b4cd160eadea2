// Windows sockets need a process-wide start-up before the first call; elsewhere a no-op.
#pragma once

namespace tovmira {

// Idempotent and thread-safe; the sockets library stays started until the process ends.
void ensure_winsock();

}  // namespace tovmira
