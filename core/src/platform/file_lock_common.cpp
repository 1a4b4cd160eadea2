// The parts of FileLock that are the same on every system.
#include <thread>
#include <utility>

#include "foundations/text.hpp"
#include "platform/file_lock.hpp"

namespace tovmira {

std::expected<FileLock, FileLockFailure> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait) {
  auto handle = open_lock_file(path);
  if (!handle) return std::unexpected(FileLockFailure{FileLockError::other, handle.error()});
  FileLock lock;
  lock.handle_ = *handle;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto got = try_lock(lock.handle_);
    if (!got) return std::unexpected(FileLockFailure{FileLockError::other, got.error()});
    if (*got) return lock;
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(FileLockFailure{FileLockError::busy, strf("{} is locked", path.string())});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace tovmira
