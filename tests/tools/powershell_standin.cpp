// A test stand-in for powershell.exe (Wine has none): records its arguments and carries out
// the two scripts the tray gives it, unelevated. For the RunAs wrapper it starts the program of
// -FilePath with the -ArgumentList items and exits with its code (1223 when it cannot start);
// for the service start it only records. The record goes to the file named by
// TOVMIRA_STANDIN_LOG: one line per run, the arguments separated by tabs.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "foundations/encoding.hpp"
#include "platform/cmdline_quote.hpp"

namespace {

std::string narrow(const wchar_t* w) {
  std::u16string s(reinterpret_cast<const char16_t*>(w));
  return tovmira::from_wide(s);
}

// A single-quoted PowerShell string at `at` ('' inside stands for '), with the double quotes
// the tray wraps each item in removed.
std::optional<std::string> quoted(const std::string& s, std::size_t& at) {
  if (at >= s.size() || s[at] != '\'') return std::nullopt;
  std::string out;
  for (++at; at < s.size(); ++at) {
    if (s[at] == '\'') {
      if (at + 1 < s.size() && s[at + 1] == '\'') {
        out += '\'';
        ++at;
        continue;
      }
      ++at;
      if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
      return out;
    }
    out += s[at];
  }
  return std::nullopt;
}

int run(const std::vector<std::string>& argv) {
  auto w = tovmira::to_wide(tovmira::windows_command_line(argv));
  auto app = tovmira::to_wide(argv[0]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(reinterpret_cast<const wchar_t*>(app.c_str()), reinterpret_cast<wchar_t*>(w.data()), nullptr,
                      nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return 1223;
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(wargv[i]));
  if (const char* log = std::getenv("TOVMIRA_STANDIN_LOG")) {
    if (FILE* f = std::fopen(log, "ab")) {
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : "\t") + a;
      std::fprintf(f, "%s\n", line.c_str());
      std::fclose(f);
    }
  }
  const std::string script = args.empty() ? std::string() : args.back();
  const std::string file_key = "Start-Process -FilePath ", list_key = "-ArgumentList @(";
  const auto fp = script.find(file_key);
  if (fp == std::string::npos) return 0;  // the service start: recorded only
  std::size_t at = fp + file_key.size();
  auto program = quoted(script, at);
  if (!program) return 1223;
  std::vector<std::string> argv{*program};
  at = script.find(list_key, at);
  if (at == std::string::npos) return 1223;
  at += list_key.size();
  while (at < script.size() && script[at] != ')') {
    auto item = quoted(script, at);
    if (!item) return 1223;
    argv.push_back(*item);
    if (at < script.size() && script[at] == ',') ++at;
  }
  if (std::getenv("TOVMIRA_STANDIN_REFUSE")) return 1223;
  return run(argv);
}
