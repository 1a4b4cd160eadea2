#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "foundations/text.hpp"

namespace tovmira {

std::expected<intptr_t, std::string> FileLock::open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return std::unexpected(strf("{}: {}", path.string(), std::generic_category().message(errno)));
  return fd;
}

std::expected<bool, std::string> FileLock::try_lock(intptr_t handle) {
  if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return false;
  return std::unexpected(strf("config lock: {}", std::generic_category().message(errno)));
}

void FileLock::release() {
  if (handle_ < 0) return;
  ::close(static_cast<int>(handle_));  // closing drops the flock
  handle_ = -1;
}

}  // namespace tovmira
