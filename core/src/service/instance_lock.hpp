// One network per data folder: the daemon (for its whole life) and `run` hold network.lock,
// so that `run` or `revert` beside them cannot undo the host changes of a live network.
#pragma once
#include <expected>
#include <string>

#include "platform/file_lock.hpp"

namespace tovmira {

// The lock, or "another tovmira (pid {}) runs a network here: stop it first". A lock file that
// cannot be opened at all gives an empty lock (the command's own checks report the folder).
std::expected<FileLock, std::string> take_instance_lock();

}  // namespace tovmira
