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

std::optional<std::size_t> read_stdin_some(char* buf, std::size_t n) {
  DWORD got = 0;
  if (ReadFile(input(), buf, static_cast<DWORD>(n), &got, nullptr)) return std::size_t(got);
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writer closed its end
  return std::nullopt;
}

}  // namespace tovmira
