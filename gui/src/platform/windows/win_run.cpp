#include "platform/windows/win_run.hpp"

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/cmdline_quote.hpp"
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

  // Only these three handles reach the child, whatever else is inheritable at the moment.
  HANDLE inherit[3] = {in, out, err};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_buf(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    return std::unexpected(std::string("cannot prepare the child's handles"));
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;

  const std::wstring app = to_wstring(argv[0]);
  std::wstring cmdline = to_wstring(windows_command_line(argv));
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                 CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                 nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD start_err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    std::string why = system_message_text(start_err, 0);
    if (why.empty()) why = strf("error {}", static_cast<unsigned long>(start_err));
    return std::unexpected(strf("cannot start {}: {}", argv[0], why));
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

uint32_t wait_exit_code(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace tovmira
