#include "service/instance_lock.hpp"

#include <chrono>
#include <filesystem>

#include "foundations/datadir.hpp"
#include "foundations/text.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"

namespace tovmira {

namespace {
std::string holder_pid() {
  if (auto text = read_file(data_file("network.pid"))) {
    std::string_view t = trim_ascii(*text);
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos) return std::string(t);
  }
  return "?";
}
}  // namespace

std::expected<std::optional<FileLock>, std::string> take_instance_lock() {
  auto lock = FileLock::acquire(data_file("network.lock"), std::chrono::milliseconds(0));
  if (lock) {
    (void)write_file_private(data_file("network.pid"), strf("{}\n", current_process_id()));
    return std::optional<FileLock>(std::move(*lock));
  }
  if (lock.error().kind != FileLockError::busy) return std::optional<FileLock>();
  return std::unexpected(strf("another tovmira (pid {}) runs a network here: stop it first", holder_pid()));
}

std::optional<std::string> network_lock_holder() {
  // Only an existing lock file can be held; making one here would need the folder's rights.
  if (!std::filesystem::exists(data_file("network.lock"))) return std::nullopt;
  auto lock = FileLock::acquire(data_file("network.lock"), std::chrono::milliseconds(0));
  if (lock || lock.error().kind != FileLockError::busy) return std::nullopt;
  return holder_pid();
}

}  // namespace tovmira
