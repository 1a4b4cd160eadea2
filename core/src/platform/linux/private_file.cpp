#include "platform/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "foundations/text.hpp"
#include "foundations/encoding.hpp"
#include "platform/linux/fd.hpp"
#include "platform/random.hpp"

namespace tovmira {

namespace {
constexpr std::size_t OWNED_FILE_MAX = 1 << 20;

// False with errno set when a write fails.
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
}  // namespace

bool append_private_file(const std::filesystem::path& path, std::string_view data) {
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  return f.fd >= 0 && write_all(f.fd, data);
}

std::expected<std::string, OwnedReadFailure> read_owned_file(const std::filesystem::path& path) {
  const std::string p = path.string();
  Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) {
    int e = errno;
    if (e == ENOENT) return std::unexpected(OwnedReadFailure{OwnedReadError::not_found, strf("{} does not exist", p)});
    if (e == ELOOP) return std::unexpected(OwnedReadFailure{OwnedReadError::refused, strf("{} is a link", p)});
    return std::unexpected(OwnedReadFailure{OwnedReadError::other, strf("{}: {}", p, std::generic_category().message(e))});
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0)
    return std::unexpected(OwnedReadFailure{OwnedReadError::other, strf("{}: cannot be examined", p)});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(OwnedReadFailure{OwnedReadError::refused, strf("{} is not a plain file", p)});
  if (st.st_uid != ::geteuid())
    return std::unexpected(
        OwnedReadFailure{OwnedReadError::refused, strf("{} belongs to another user (uid {})", p, st.st_uid)});
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return std::unexpected(OwnedReadFailure{OwnedReadError::refused, strf("{} may be written by group or others", p)});
  if (static_cast<unsigned long long>(st.st_size) > OWNED_FILE_MAX)
    return std::unexpected(OwnedReadFailure{OwnedReadError::refused, strf("{} is too large", p)});
  std::string out;
  char buf[8192];
  while (out.size() <= OWNED_FILE_MAX) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OwnedReadFailure{OwnedReadError::other, strf("{}: read failed", p)});
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::unexpected(OwnedReadFailure{OwnedReadError::refused, strf("{} is too large", p)});
}

namespace {
// Root run through pkexec on behalf of a user (the tray hands over a file of its own): that
// user, whose file may be replaced and who then owns the new one.
std::optional<uid_t> pkexec_user() {
  if (::geteuid() != 0) return std::nullopt;
  const char* v = std::getenv("PKEXEC_UID");
  if (v == nullptr) return std::nullopt;
  auto uid = parse_decimal(v);
  if (!uid || *uid > UINT32_MAX) return std::nullopt;
  return static_cast<uid_t>(*uid);
}
}  // namespace

std::expected<void, std::string> write_secret_file(const std::filesystem::path& path, std::string_view data) {
  const std::string p = path.string();
  auto fail = [&p](int e) { return std::unexpected(strf("{}: {}", p, std::generic_category().message(e))); };
  // Whatever is at the path now is replaced, never written through: someone else's file (or
  // a link to one) must not receive the secrets.
  struct stat st;
  std::optional<uid_t> hand_to;
  if (::lstat(p.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(strf("{} is a link; not written", p));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
      return std::unexpected(strf("{} is not a plain file with one link; not written", p));
    if (st.st_uid != ::geteuid()) {
      if (st.st_uid != pkexec_user())
        return std::unexpected(strf("{} belongs to another user (uid {}); not written", p, st.st_uid));
      hand_to = st.st_uid;
    }
  } else if (errno != ENOENT) {
    return fail(errno);
  }
  std::array<uint8_t, 6> r;
  random_bytes(r);
  const std::string tmp = strf("{}.{}.tmp", p, hex_encode(r));
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return fail(errno);
  auto drop = [&tmp](int e) {
    ::unlink(tmp.c_str());
    return e;
  };
  // The mode asked for at creation is narrowed by the umask only; make sure of 0600.
  if (::fchmod(f.fd, 0600) != 0 || !write_all(f.fd, data) || ::fsync(f.fd) != 0) return fail(drop(errno));
  if (hand_to && ::fchown(f.fd, *hand_to, st.st_gid) != 0) return fail(drop(errno));
  f.reset();
  if (::rename(tmp.c_str(), p.c_str()) != 0) return fail(drop(errno));
  return {};
}

}  // namespace tovmira
