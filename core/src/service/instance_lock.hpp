// One network per data folder: the daemon (for its whole life) and `run` hold network.lock,
// so that `run` or `revert` beside them cannot undo the host changes of a live network. The
// holder's process id is in network.pid.
#pragma once
#include <expected>
#include <optional>
#include <string>

#include "platform/file_lock.hpp"

namespace tovmira {

// The lock, or "another tovmira (pid {}) runs a network here: stop it first". A lock file that
// cannot be opened at all gives no lock (the command's own checks report the folder).
std::expected<std::optional<FileLock>, std::string> take_instance_lock();
// The pid in network.pid ("?" when unknown) while another process holds network.lock, else
// none. Takes nothing and writes nothing.
std::optional<std::string> network_lock_holder();

}  // namespace tovmira
