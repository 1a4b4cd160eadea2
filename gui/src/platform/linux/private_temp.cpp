// The settings file handed to another run of the core. It holds secrets in clear, so it never
// sits at a guessable name in a shared folder: a fresh 0700 folder, a new 0600 file.
#include "platform/private_temp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "foundations/text.hpp"
#include "platform/env.hpp"

namespace tovmira {

namespace {

std::string base_folder() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto v = get_env(var);
    struct stat st{};
    if (v && !v->empty() && (*v)[0] == '/' && ::stat(v->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return *v;
  }
  return "/tmp";
}

std::string sys_text(int err) { return std::generic_category().message(err); }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<PrivateTempFile, std::string> PrivateTempFile::create(std::string_view name, std::string_view text) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(std::string("bad temporary file name"));
  std::string tmpl = base_folder() + "/tovmira-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr)
    return std::unexpected(strf("cannot make a temporary folder: {}", sys_text(errno)));
  PrivateTempFile f(std::string(buf.data()), std::string(buf.data()) + "/" + std::string(name));
  ::chmod(f.dir_.c_str(), 0700);
  int fd = ::open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(strf("cannot write the temporary settings file: {}", sys_text(errno)));
  bool ok = write_all(fd, text);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return std::unexpected(strf("cannot write the temporary settings file: {}", sys_text(err)));
  return f;
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) {
  o.dir_.clear();
  o.path_.clear();
}

PrivateTempFile::~PrivateTempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (dir_.empty()) return;
  // A run of the core may leave its own files beside ours (a replaced export); the folder is
  // this user's alone, so whatever is in it goes.
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
  ::rmdir(dir_.c_str());
}

std::expected<std::string, std::string> PrivateTempFile::read() const {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(strf("cannot read the exported settings: {}", sys_text(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(std::string("cannot read the exported settings: the file was replaced"));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(strf("cannot read the exported settings: {}", sys_text(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace tovmira
