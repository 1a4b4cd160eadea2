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
#include "platform/linux/secret_file.hpp"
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
std::optional<uid_t> uid_from_env(const char* name) {
  if (::geteuid() != 0) return std::nullopt;
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  auto uid = parse_decimal(v);
  if (!uid || *uid > UINT32_MAX) return std::nullopt;
  return static_cast<uid_t>(*uid);
}
std::optional<uid_t> pkexec_user() { return uid_from_env("PKEXEC_UID"); }
}  // namespace

std::optional<std::string> secret_folder_problem(const SecretFileOwners& who, uint32_t owner, uint32_t mode) {
  if (owner != 0 && owner != who.invoking && (!who.sudo_user || owner != *who.sudo_user))
    return strf("belongs to another user (uid {})", owner);
  if (mode & S_IWOTH) return std::string("may be written by others");
  return std::nullopt;
}

std::optional<std::string> secret_target_problem(const SecretFileOwners& who, uint32_t owner) {
  // Root on behalf of a user writes only over that user's own file.
  if (owner != who.invoking) return strf("belongs to another user (uid {}); not written", owner);
  return std::nullopt;
}

SecretFileOwners secret_file_owners() {
  SecretFileOwners who;
  who.invoking = ::geteuid();
  if (auto u = pkexec_user()) {
    who.invoking = *u;
    who.hand_over = true;
  } else if (auto s = uid_from_env("SUDO_UID")) {
    who.sudo_user = *s;
  }
  return who;
}

std::expected<void, std::string> write_secret_file_in(int dir, const std::string& shown, const std::string& name,
                                                      std::string_view data, const SecretFileOwners& who) {
  auto fail = [&shown](int e) { return std::unexpected(strf("{}: {}", shown, std::generic_category().message(e))); };
  // Whatever is at the path now is replaced, never written through: someone else's file (or
  // a link to one) must not receive the secrets.
  struct stat st;
  gid_t group = static_cast<gid_t>(-1);  // a replaced file's group stays
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::unexpected(strf("{} is a link; not written", shown));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
      return std::unexpected(strf("{} is not a plain file with one link; not written", shown));
    if (auto problem = secret_target_problem(who, st.st_uid)) return std::unexpected(strf("{} {}", shown, *problem));
    group = st.st_gid;
  } else if (errno != ENOENT) {
    return fail(errno);
  }
  std::array<uint8_t, 6> r;
  random_bytes(r);
  const std::string tmp = strf("{}.{}.tmp", name, hex_encode(r));
  Fd f{::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) return fail(errno);
  // Relative to the folder we checked: the same file goes, whatever the path names by now.
  auto drop = [dir, &tmp](int e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };
  // The mode asked for at creation is narrowed by the umask only; make sure of 0600.
  if (::fchmod(f.fd, 0600) != 0 || !write_all(f.fd, data) || ::fsync(f.fd) != 0) return fail(drop(errno));
  if (who.hand_over && ::fchown(f.fd, who.invoking, group) != 0) return fail(drop(errno));
  f.reset();
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) return fail(drop(errno));
  return {};
}

std::expected<void, std::string> write_secret_file(const std::filesystem::path& path, std::string_view data) {
  const std::string p = path.string();
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(strf("{} names no file", p));
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const std::string folder = parent.string();
  // The folder is opened once, not through a link, and everything after happens inside it: a
  // folder swapped for a link meanwhile changes nothing.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      struct stat l;
      if (::lstat(folder.c_str(), &l) == 0 && S_ISLNK(l.st_mode))
        return std::unexpected(strf("{} is a link; {} not written", folder, p));
    }
    return std::unexpected(strf("{}: {}", p, std::generic_category().message(e)));
  }
  struct stat st;
  if (::fstat(dir.fd, &st) != 0) return std::unexpected(strf("{}: cannot be examined", folder));
  const SecretFileOwners who = secret_file_owners();
  if (auto problem = secret_folder_problem(who, st.st_uid, st.st_mode))
    return std::unexpected(strf("folder {} {}; {} not written", folder, *problem, p));
  return write_secret_file_in(dir.fd, p, name, data, who);
}

}  // namespace tovmira
