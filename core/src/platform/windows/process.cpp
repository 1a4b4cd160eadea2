// Child processes: CreateProcess without a console window; both outputs read together.
#include "platform/process.hpp"

#include <windows.h>

#include <thread>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/cmdline_quote.hpp"
#include "platform/windows/child_start.hpp"

namespace tovmira {

namespace {

struct Handle {
  HANDLE h = nullptr;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

std::wstring wide(std::string_view s) {
  auto w = to_wide(s);
  return std::wstring(reinterpret_cast<const wchar_t*>(w.c_str()));
}

// The tools the core runs by word come from the system folder, never from the current folder.
std::wstring system_tool(const std::string& word) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::wstring base(dir, n);
  std::string w = to_lower_ascii(word);
  if (w == "netsh" || w == "netsh.exe") return base + L"\\netsh.exe";
  if (w == "sc" || w == "sc.exe") return base + L"\\sc.exe";
  if (w == "powershell" || w == "powershell.exe") return base + L"\\WindowsPowerShell\\v1.0\\powershell.exe";
  return {};
}

void read_all(HANDLE h, std::string& out) {
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (out.size() < PROCESS_CAPTURE_MAX) out.append(buf, std::min<std::size_t>(n, PROCESS_CAPTURE_MAX - out.size()));
  }
}

}  // namespace

std::expected<PROCESS_INFORMATION, DWORD> start_child_with_handles(const wchar_t* app, std::wstring& cmdline,
                                                                   HANDLE in, HANDLE out, HANDLE err, DWORD flags) {
  HANDLE inherit[3] = {in, out, err};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::string attr_buf(attr_size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::unexpected(GetLastError());
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const BOOL ok = CreateProcessW(app, cmdline.data(), nullptr, nullptr, TRUE,
                                 flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                                 &si.StartupInfo, &pi);
  const DWORD start_err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return std::unexpected(start_err);
  return pi;
}

std::expected<ProcessResult, std::string> run_process(std::span<const std::string> argv, bool capture) {
  if (argv.empty() || argv[0].empty()) return std::unexpected(std::string("no program"));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle nul_in, out_r, out_w, err_r, err_w;
  nul_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  if (capture) {
    if (!CreatePipe(&out_r.h, &out_w.h, &sa, 0) || !CreatePipe(&err_r.h, &err_w.h, &sa, 0))
      return std::unexpected(std::string("cannot make pipes"));
    SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
  } else {
    out_w.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    err_w.h = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  }

  std::wstring app = system_tool(argv[0]);
  std::wstring cmdline = wide(windows_command_line(argv));
  auto pi = start_child_with_handles(app.empty() ? nullptr : app.c_str(), cmdline, nul_in.h, out_w.h, err_w.h,
                                     CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP);
  if (!pi) return std::unexpected(strf("cannot start {}: error {}", argv[0], static_cast<unsigned long>(pi.error())));
  Handle proc{pi->hProcess}, thread{pi->hThread};

  ProcessResult result;
  out_w.reset();
  err_w.reset();
  if (capture) {
    std::thread err_reader([&] { read_all(err_r.h, result.err); });
    read_all(out_r.h, result.out);
    err_reader.join();
  }
  WaitForSingleObject(proc.h, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(proc.h, &code);
  result.exit_code = static_cast<int>(code);
  return result;
}

std::string current_executable_path() {
  std::wstring buf(512, L'\0');
  for (int i = 0; i < 6; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return from_wide(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
    buf.resize(buf.size() * 2);
  }
  return {};
}

}  // namespace tovmira
