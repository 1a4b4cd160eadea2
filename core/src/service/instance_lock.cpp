#include "service/instance_lock.hpp"

#include "foundations/datadir.hpp"
#include "foundations/text.hpp"

namespace tovmira {

std::expected<FileLock, std::string> take_instance_lock() {
  auto lock = FileLock::try_exclusive(data_file("network.lock"));
  if (lock) return std::move(*lock);
  if (!lock.error().error.empty()) return FileLock{};
  std::string pid = lock.error().pid ? std::to_string(*lock.error().pid) : std::string("?");
  return std::unexpected(strf("another tovmira (pid {}) runs a network here: stop it first", pid));
}

}  // namespace tovmira
