#include "platform/console.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace tovmira {

namespace {
struct termios saved_mode;
struct sigaction saved_actions[4];
constexpr int SIGNALS[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_and_reraise(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}
}  // namespace

TerminalEchoOff::TerminalEchoOff() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_mode) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = restore_and_reraise;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < 4; ++i) ::sigaction(SIGNALS[i], &sa, &saved_actions[i]);
  struct termios quiet = saved_mode;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  quiet.c_lflag |= ECHONL;  // the line feed still shows, so the next output starts a line
  active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  if (!active_)
    for (int i = 0; i < 4; ++i) ::sigaction(SIGNALS[i], &saved_actions[i], nullptr);
}

TerminalEchoOff::~TerminalEchoOff() {
  if (!active_) return;
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode);
  for (int i = 0; i < 4; ++i) ::sigaction(SIGNALS[i], &saved_actions[i], nullptr);
}

std::optional<std::size_t> read_stdin_some(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return std::size_t(got);
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace tovmira
