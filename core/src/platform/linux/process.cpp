// Child processes: posix_spawn of an absolute path, no shell, both outputs read with poll.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "foundations/text.hpp"
#include "platform/linux/spawn_util.hpp"

namespace tovmira {

namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

}  // namespace

std::expected<ProcessResult, std::string> run_process(std::span<const std::string> argv, bool capture) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return std::unexpected(std::string("program must be given by absolute path"));
  Pipe out_pipe, err_pipe;
  if (capture && (!out_pipe.open() || !err_pipe.open()))
    return std::unexpected(strf("cannot make pipes: {}", std::generic_category().message(errno)));

  SpawnSetup s;
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&s.actions, out_pipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&s.actions, err_pipe.fd[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  s.default_signals(true);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  static char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  static char lang_env[] = "LC_ALL=C";
  char* env[] = {path_env, lang_env, nullptr};

  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &s.actions, &s.attr, args.data(), env);
  if (rc != 0) return std::unexpected(strf("cannot start {}: {}", argv[0], std::generic_category().message(rc)));

  ProcessResult result;
  if (capture) {
    out_pipe.close_end(1);
    err_pipe.close_end(1);
    drain_pipes(out_pipe.fd[0], err_pipe.fd[0], result.out, result.err, PROCESS_CAPTURE_MAX);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(strf("cannot wait for {}", argv[0]));
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_code = 128 + WTERMSIG(status);
  }
  // posix_spawn reports a failed exec as exit code 127 on glibc.
  return result;
}

std::string current_executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace tovmira
