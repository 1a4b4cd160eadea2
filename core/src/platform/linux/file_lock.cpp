#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundations/text.hpp"

namespace tovmira {

namespace {
int open_lock_file(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
}

std::optional<uint32_t> pid_in(int fd) {
  char buf[32] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  return lock_file_pid(std::string_view(buf, static_cast<std::size_t>(n)));
}

void write_pid(int fd) {
  std::string text = strf("{}\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, text.data(), text.size(), 0);
}
}  // namespace

void FileLock::release() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));  // closing drops the lock
  handle_ = -1;
}

std::expected<FileLock, FileLock::Held> FileLock::try_exclusive(const std::filesystem::path& path) {
  int fd = open_lock_file(path);
  if (fd < 0) return std::unexpected(Held{std::nullopt, strf("{}: {}", path.string(), std::strerror(errno))});
  FileLock lock(fd);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(Held{pid_in(fd), {}});
    return std::unexpected(Held{std::nullopt, strf("{}: {}", path.string(), std::strerror(errno))});
  }
  write_pid(fd);
  return lock;
}

std::expected<FileLock, std::string> FileLock::wait_exclusive(const std::filesystem::path& path) {
  int fd = open_lock_file(path);
  if (fd < 0) return std::unexpected(strf("{}: {}", path.string(), std::strerror(errno)));
  FileLock lock(fd);
  while (flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(strf("{}: {}", path.string(), std::strerror(errno)));
  write_pid(fd);
  return lock;
}

}  // namespace tovmira
