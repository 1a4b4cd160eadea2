#include "platform/console.hpp"

#include <windows.h>

namespace tovmira {

namespace {
HANDLE input() { return GetStdHandle(STD_INPUT_HANDLE); }
DWORD saved_mode = 0;

BOOL WINAPI restore_on_ctrl(DWORD) {
  SetConsoleMode(input(), saved_mode);
  return FALSE;  // the next handler (or the default one) ends the process
}
}  // namespace

TerminalEchoOff::TerminalEchoOff() {
  DWORD mode = 0;
  if (!GetConsoleMode(input(), &mode)) return;  // not a console
  saved_mode = mode;
  SetConsoleCtrlHandler(restore_on_ctrl, TRUE);
  active_ = SetConsoleMode(input(), mode & ~DWORD(ENABLE_ECHO_INPUT)) != 0;
  if (!active_) SetConsoleCtrlHandler(restore_on_ctrl, FALSE);
}

TerminalEchoOff::~TerminalEchoOff() {
  if (!active_) return;
  SetConsoleMode(input(), saved_mode);
  SetConsoleCtrlHandler(restore_on_ctrl, FALSE);
}

std::optional<std::string> read_stdin_line() {
  std::string line;
  char c;
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(input(), &c, 1, &n, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) n = 0;
      else return std::nullopt;
    }
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    if (line.size() >= 64 * 1024) return std::nullopt;
    line.push_back(c);
  }
}

std::optional<std::string> read_stdin_all(std::size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(input(), buf, sizeof buf, &n, nullptr)) {
      if (GetLastError() == ERROR_BROKEN_PIPE) return out;
      return std::nullopt;
    }
    if (n == 0) return out;
    if (out.size() + n > max) return std::nullopt;
    out.append(buf, n);
  }
}

}  // namespace tovmira
