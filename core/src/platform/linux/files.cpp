#include "platform/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundations/text.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/unix_group.hpp"

namespace tovmira {

std::optional<gid_t> group_id(const char* name) {
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  if (getgrnam_r(name, &gr, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return gr.gr_gid;
}

namespace {
constexpr mode_t DIR_MODE = 0750;
constexpr mode_t FILE_MODE = 0640;

FileError error_from_errno(const std::filesystem::path& path, int err) {
  FileErrorKind kind = FileErrorKind::other;
  if (err == ENOENT || err == ENOTDIR) kind = FileErrorKind::not_found;
  if (err == EACCES || err == EPERM) kind = FileErrorKind::access_denied;
  return {kind, strf("{}: {}", path.string(), std::strerror(err))};
}

// New files take the folder's group, so members of the data folder's group can read them.
void take_folder_group(int fd, const std::filesystem::path& path) {
  struct stat dir{};
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  if (stat(parent.c_str(), &dir) != 0) return;
  struct stat self{};
  if (fstat(fd, &self) == 0 && self.st_gid != dir.st_gid) (void)fchown(fd, static_cast<uid_t>(-1), dir.st_gid);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::expected<void, FileError> write_fd(int fd, const std::filesystem::path& path, std::string_view data) {
  // The mode is set before any byte is written; umask cannot widen it.
  if (fchmod(fd, FILE_MODE) != 0 || !write_all(fd, data) || fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(error_from_errno(path, err));
  }
  take_folder_group(fd, path);
  if (::close(fd) != 0) return std::unexpected(error_from_errno(path, errno));
  return {};
}
}  // namespace

std::expected<void, std::string> ensure_data_dir(const std::filesystem::path& dir) {
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  std::error_code ec;
  if (!std::filesystem::exists(where, ec)) {
    std::filesystem::create_directories(where, ec);
    if (!ec && chmod(where.c_str(), DIR_MODE) == 0) {
      if (auto gid = group_id(TRAY_GROUP)) (void)chown(where.c_str(), static_cast<uid_t>(-1), *gid);
    }
  }
  struct stat st{};
  if (stat(where.c_str(), &st) != 0) return {};  // not there: the file operations will say so
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return std::unexpected(strf("data folder {} belongs to another user (uid {})", where.string(), st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(strf("data folder {} may be written by group or others (mode 0{}{}{})", where.string(),
                                (st.st_mode >> 6) & 7, (st.st_mode >> 3) & 7, st.st_mode & 7));
  return {};
}

std::expected<std::string, std::string> protect_data_dir(const std::filesystem::path&) { return std::string(); }

namespace {

// Reads fd to the end; too_large past `max` bytes.
std::expected<std::string, FileError> read_fd(int fd, const std::filesystem::path& path, std::size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_from_errno(path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max)
      return std::unexpected(FileError{FileErrorKind::too_large, strf("{}: file too large", path.string())});
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<std::string, FileError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(error_from_errno(path, errno));
  return read_fd(fd.fd, path, SIZE_MAX);
}

std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::size_t max) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; fstat then refuses it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return std::unexpected(error_from_errno(path, errno));
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(error_from_errno(path, errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(FileError{FileErrorKind::not_regular, strf("{}: not a regular file", path.string())});
  return read_fd(fd.fd, path, max);
}

std::expected<void, FileError> write_file_replace(const std::filesystem::path& tmp, const std::filesystem::path& path,
                                                  std::string_view data) {
  // A leftover (or planted) tmp is removed, then created afresh: O_EXCL never follows a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(error_from_errno(tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
  if (fd < 0) return std::unexpected(error_from_errno(tmp, errno));
  if (auto r = write_fd(fd, tmp, data); !r) {
    ::unlink(tmp.c_str());
    return r;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(error_from_errno(path, errno));
  return {};
}

std::expected<void, FileError> write_file_replace_readable(const std::filesystem::path& tmp,
                                                           const std::filesystem::path& path,
                                                           std::string_view data) {
  return write_file_replace(tmp, path, data);
}

std::expected<void, FileError> write_file_private(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
  if (fd < 0) return std::unexpected(error_from_errno(path, errno));
  return write_fd(fd, path, data);
}

std::expected<AppendFile, FileError> AppendFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, FILE_MODE);
  if (fd < 0) return std::unexpected(error_from_errno(path, errno));
  AppendFile f;
  f.handle_ = fd;
  struct stat st{};
  if (fstat(fd, &st) == 0) f.size_at_open_ = static_cast<uint64_t>(st.st_size);
  return f;
}

void AppendFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool AppendFile::append(std::string_view data) { return handle_ >= 0 && write_all(static_cast<int>(handle_), data); }

}  // namespace tovmira
