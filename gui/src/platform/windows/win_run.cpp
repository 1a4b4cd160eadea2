#include "platform/windows/win_run.hpp"

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/cmdline_quote.hpp"
#include "platform/windows/child_start.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

std::wstring to_wstring(std::string_view utf8) {
  auto w = to_wide(utf8);  // ends in one NUL unit, not part of the text
  return std::wstring(reinterpret_cast<const wchar_t*>(w.c_str()), w.size() - 1);
}

std::string from_wstring(std::wstring_view w) {
  return from_wide(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::string system_program(const std::string& name) {
  const std::string w = to_lower_ascii(name);
  const char* rel = nullptr;
  if (w == "powershell" || w == "powershell.exe") rel = "\\WindowsPowerShell\\v1.0\\powershell.exe";
  else if (w == "reg" || w == "reg.exe") rel = "\\reg.exe";
  else if (w == "rundll32" || w == "rundll32.exe") rel = "\\rundll32.exe";
  else if (w == "sc" || w == "sc.exe") rel = "\\sc.exe";
  if (!rel) return name;
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return name;
  return from_wstring(std::wstring_view(dir, n)) + rel;
}

std::expected<HANDLE, std::string> start_hidden(const std::vector<std::string>& argv, HANDLE in, HANDLE out,
                                                HANDLE err) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program"));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  WinHandle nul_in, nul_out, nul_err;
  auto nul = [&](WinHandle& h, DWORD access) {
    h.h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    return h.h;
  };
  if (!in) in = nul(nul_in, GENERIC_READ);
  if (!out) out = nul(nul_out, GENERIC_WRITE);
  if (!err) err = nul(nul_err, GENERIC_WRITE);

  const std::wstring app = to_wstring(argv[0]);
  std::wstring cmdline = to_wstring(windows_command_line(argv));
  auto pi = start_child_with_handles(app.c_str(), cmdline, in, out, err, CREATE_NO_WINDOW);
  if (!pi) {
    std::string why = system_message_text(pi.error(), 0);
    if (why.empty()) why = strf("error {}", static_cast<unsigned long>(pi.error()));
    return std::unexpected(strf("cannot start {}: {}", argv[0], why));
  }
  CloseHandle(pi->hThread);
  return pi->hProcess;
}

uint32_t wait_exit_code(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace tovmira
