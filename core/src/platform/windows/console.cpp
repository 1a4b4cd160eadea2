#include "platform/console.hpp"

#include <windows.h>

#include <cstring>

#include "foundations/encoding.hpp"
#include "platform/windows/console_reader.hpp"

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

std::optional<std::size_t> ConsoleUtf8Reader::read(char* buf, std::size_t n) {
  while (pending_.empty()) {
    char16_t wide[512];
    std::size_t kept = high_.size();
    if (kept) wide[0] = high_[0];
    high_.clear();
    auto got = read_(wide + kept, std::size(wide) - kept);
    if (!got) return std::nullopt;
    std::size_t units = kept + *got;
    if (*got == 0) {
      if (units == 0) return 0;
      pending_ = from_wide(std::u16string_view(wide, units));  // a lone lead surrogate
      break;
    }
    if (wide[units - 1] >= 0xD800 && wide[units - 1] <= 0xDBFF) high_.assign(1, wide[--units]);
    if (units == 0) continue;
    if (line_start_ && wide[0] == 0x1A) return 0;  // Ctrl+Z typed at the start of a line
    line_start_ = wide[units - 1] == u'\n';
    pending_ = from_wide(std::u16string_view(wide, units));
  }
  std::size_t take = std::min(n, pending_.size());
  std::memcpy(buf, pending_.data(), take);
  pending_.erase(0, take);
  return take;
}

std::optional<std::size_t> read_stdin_some(char* buf, std::size_t n) {
  DWORD mode = 0;
  if (GetConsoleMode(input(), &mode)) {
    static ConsoleUtf8Reader console([](char16_t* wide, std::size_t units) -> std::optional<std::size_t> {
      DWORD got = 0;
      if (!ReadConsoleW(input(), wide, static_cast<DWORD>(units), &got, nullptr)) return std::nullopt;
      return std::size_t(got);
    });
    return console.read(buf, n);
  }
  // Redirected: the bytes as they come, UTF-8 by the program's convention.
  DWORD got = 0;
  if (ReadFile(input(), buf, static_cast<DWORD>(n), &got, nullptr)) return std::size_t(got);
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;  // the writer closed its end
  return std::nullopt;
}

}  // namespace tovmira
