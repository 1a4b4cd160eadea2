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

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

void append_capped(std::string& out, const char* data, std::size_t n) {
  if (out.size() >= PROCESS_CAPTURE_MAX) return;
  out.append(data, std::min(n, PROCESS_CAPTURE_MAX - out.size()));
}

// Reads both pipes until both are closed, so that neither can fill up and stall the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::string* sinks[2] = {&out, &err};
  char buf[8192];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int r = ::poll(fds.data(), fds.size(), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        append_capped(*sinks[i], buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // closed by the child (or broken); the Pipe owner closes it
      }
    }
  }
}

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
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
    drain(out_pipe.fd[0], err_pipe.fd[0], result.out, result.err);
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
