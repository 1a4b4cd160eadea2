#include "platform/env.hpp"

#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "foundations/encoding.hpp"

namespace tovmira {

namespace {
std::wstring wide(std::string_view s) {
  std::u16string w = to_wide(s);
  return std::wstring(w.begin(), w.end() - 1);
}
std::string narrow(const wchar_t* w) {
  return from_wide(std::u16string_view(reinterpret_cast<const char16_t*>(w)));
}
// Strict UTF-16 check: unpaired surrogates make the value invalid Unicode.
bool valid_utf16(const std::wstring& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    wchar_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}
}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  const std::wstring wname = wide(name);
  DWORD need = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;  // a set but empty value needs 1 (its NUL)
  std::wstring buf(need, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), need);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  buf.resize(got);
  if (!valid_utf16(buf)) return std::nullopt;
  return narrow(buf.c_str());
}

void set_env(std::string_view name, std::string_view value) {
  SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
  // Keep the C runtime's copy in step for code that reads it.
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}

void unset_env(std::string_view name) {
  SetEnvironmentVariableW(wide(name).c_str(), nullptr);
  _wputenv_s(wide(name).c_str(), L"");
}

std::optional<std::string> computer_name() { return get_env("COMPUTERNAME"); }

std::filesystem::path default_data_dir() {
  std::string base = get_env("ProgramData").value_or("C:\\ProgramData");
  return path_from_utf8(base) / "TovmiraVPNRera";
}

std::string_view os_arch_word() { return "windows/x86_64"; }

std::vector<std::string> process_arguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &n);
  if (args == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(args[i]));
  LocalFree(args);
  return out;
}

void prepare_std_streams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace tovmira
