// Child runs: posix_spawn of an absolute path with the tray's environment, no shell. The
// input is small (a password), so it goes into the pipe before the start and never blocks.
#include "platform/child_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "foundations/text.hpp"
#include "platform/linux/spawn_util.hpp"

extern char** environ;

namespace tovmira {

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool make_pipe(Fd& rd, Fd& wr) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  rd.fd = p[0];
  wr.fd = p[1];
  return true;
}

std::string sys_text(int err) { return std::generic_category().message(err); }

}  // namespace

std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv, std::string_view input,
                                                   bool keep_stdout) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return std::unexpected(std::string("program must be given by absolute path"));
  Fd in_rd, in_wr, out_rd, out_wr, err_rd, err_wr;
  if (!make_pipe(in_rd, in_wr) || !make_pipe(err_rd, err_wr) || (keep_stdout && !make_pipe(out_rd, out_wr)))
    return std::unexpected(strf("cannot make pipes: {}", sys_text(errno)));
  if (!input.empty()) {
    ::fcntl(in_wr.fd, F_SETFL, O_NONBLOCK);
    ssize_t n = ::write(in_wr.fd, input.data(), input.size());
    if (n < 0 || static_cast<std::size_t>(n) != input.size())
      return std::unexpected(std::string("the input for the program is too long"));
  }
  in_wr.reset();

  SpawnSetup s;
  posix_spawn_file_actions_adddup2(&s.actions, in_rd.fd, 0);
  if (keep_stdout)
    posix_spawn_file_actions_adddup2(&s.actions, out_wr.fd, 1);
  else
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&s.actions, err_wr.fd, 2);
  s.default_signals(false);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, args[0], &s.actions, &s.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(strf("cannot start {}: {}", argv[0], sys_text(rc)));
  in_rd.reset();
  out_wr.reset();
  err_wr.reset();

  ChildOutcome o;
  drain_pipes(keep_stdout ? out_rd.fd : -1, err_rd.fd, o.out, o.err, CHILD_CAPTURE_MAX);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(strf("cannot wait for {}: {}", argv[0], sys_text(errno)));
  }
  if (WIFSIGNALED(status))
    o.signal = WTERMSIG(status);
  else
    o.exit_code = static_cast<uint32_t>(WEXITSTATUS(status));
  return o;
}

}  // namespace tovmira
