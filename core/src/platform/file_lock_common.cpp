// The parts of FileLock that are the same on every system.
#include <utility>

#include "platform/file_lock.hpp"

namespace tovmira {

FileLock::FileLock(FileLock&& o) noexcept : handle_(std::exchange(o.handle_, -1)) {}
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}
FileLock::~FileLock() { release(); }

std::optional<uint32_t> lock_file_pid(std::string_view text) {
  uint64_t v = 0;
  bool any = false;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    any = true;
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace tovmira
