#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "foundations/text.hpp"

namespace tovmira {

std::expected<FileLock, FileLockFailure> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait) {
  const std::string p = path.string();
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) {
    int e = errno;
    return std::unexpected(FileLockFailure{FileLockError::other, strf("{}: {}", p, std::generic_category().message(e))});
  }
  FileLock lock;
  lock.handle_ = fd;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    int e = errno;
    if (e != EWOULDBLOCK && e != EINTR)
      return std::unexpected(FileLockFailure{FileLockError::other, strf("{}: {}", p, std::generic_category().message(e))});
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(FileLockFailure{FileLockError::busy, strf("{} is locked", p)});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));  // closing drops the flock
  handle_ = -1;
}

}  // namespace tovmira
