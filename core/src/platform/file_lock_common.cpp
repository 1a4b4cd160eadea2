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

}  // namespace tovmira
