// Starting programs hidden, for the tray's Windows back-end only.
#pragma once
#include <windows.h>

#include <expected>
#include <string>
#include <vector>

namespace tovmira {

struct WinHandle {
  HANDLE h = nullptr;
  WinHandle() = default;
  explicit WinHandle(HANDLE v) : h(v) {}
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;
  ~WinHandle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

std::wstring to_wstring(std::string_view utf8);
std::string from_wstring(std::wstring_view w);

// The full path of a program the tray names by word (powershell, reg, rundll32, sc) in the
// system folder, so that none is taken from the current folder or a user's PATH; other names
// unchanged.
std::string system_program(const std::string& name);

// Starts argv (quoted by the standard rules) with CREATE_NO_WINDOW and only the given standard
// handles inherited (null ones are the null device). The process handle, or the system's text.
std::expected<HANDLE, std::string> start_hidden(const std::vector<std::string>& argv, HANDLE in, HANDLE out,
                                                HANDLE err);
// Waits for the end of a process and gives its exit code.
uint32_t wait_exit_code(HANDLE process);

// A text as a PowerShell single-quoted string holding it in double quotes (quotes doubled),
// so that Start-Process hands it on as one argument.
std::string powershell_quote(std::string_view text);
// The wrapper script of an elevated run of `core` with `args`.
std::string elevation_script(const std::string& core, const std::vector<std::string>& args);

}  // namespace tovmira
