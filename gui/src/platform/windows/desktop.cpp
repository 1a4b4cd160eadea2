// Programs of the user's session on Windows: hidden, by full path, waited for by a thread of
// their own when nobody reads the outcome. The start-at-logon entry is the Run value, changed
// through reg.
#include "platform/desktop.hpp"

#include <windows.h>

#include <thread>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/system_runs.hpp"
#include "platform/windows/win_run.hpp"

namespace tovmira {
namespace {

constexpr const char* RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool is_plain_file(const std::string& path) {
  const DWORD a = GetFileAttributesW(to_wstring(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool is_absolute_dir(std::string_view d) {
  return (d.size() >= 3 && d[1] == ':' && (d[2] == '\\' || d[2] == '/')) || d.starts_with("\\\\");
}

// PATH split as the system splits it: at ';', except inside double quotes, which are dropped.
std::vector<std::string> path_folders(std::string_view path) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : path) {
    if (c == '"') quoted = !quoted;
    else if (c == ';' && !quoted) out.emplace_back();
    else out.back().push_back(c);
  }
  return out;
}

std::string joined(std::string dir, std::string_view name) {
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir.push_back('\\');
  return dir + std::string(name);
}

std::string exe_name(const std::string& name) {
  const std::string lower = to_lower_ascii(name);
  return lower.ends_with(".exe") ? name : name + ".exe";
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
  auto path = get_env("PATH");
  if (!path) return std::nullopt;
  for (const std::string& dir : path_folders(*path)) {
    if (dir.empty() || !is_absolute_dir(dir)) continue;
    std::string candidate = joined(dir, exe_name(name));
    if (is_plain_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> find_mumble_client() {
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    auto base = get_env(var);
    if (!base) continue;
    for (const char* tail : {"\\Mumble\\client\\mumble.exe", "\\Mumble\\mumble.exe"})
      if (is_plain_file(*base + tail)) return *base + tail;
  }
  return find_on_path("mumble.exe");
}

std::string installed_core_path() {
  auto base = get_env("ProgramFiles");
  if (!base || base->empty()) return {};
  const std::string core = joined(*base, strf("{}\\tovmira.exe", identity_get("app.service")));
  return is_plain_file(core) ? core : std::string();
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv) {
  auto proc = start_hidden(argv, nullptr, nullptr, nullptr);
  if (!proc) return std::unexpected(proc.error());
  WinHandle p(*proc);
  return static_cast<int>(wait_exit_code(p.h));
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  auto proc = start_hidden(argv, nullptr, nullptr, nullptr);
  if (!proc) return std::unexpected(proc.error());
  CloseHandle(*proc);  // the tray never reports how it ended
  return {};
}

void open_with_desktop_opener(const std::string& target) {
  std::thread([target] { (void)run_hidden("rundll32", {"url.dll,FileProtocolHandler", target}); }).detach();
}

std::string autostart_entry_path() { return strf("{}\\{}", RUN_KEY, identity_get("app.service")); }

std::string desktop_exec_quote(const std::string& path) { return "\"" + path + "\""; }

TrayResult write_autostart_entry(bool on) {
  const std::string value(identity_get("app.service"));
  if (!on) return run_hidden("reg", {"delete", RUN_KEY, "/v", value, "/f"});
  return run_hidden("reg", {"add", RUN_KEY, "/v", value, "/t", "REG_SZ", "/d",
                            desktop_exec_quote(current_executable_path()), "/f"});
}

bool autostart_entry_exists() {
  return run_hidden("reg", {"query", RUN_KEY, "/v", std::string(identity_get("app.service"))}).has_value();
}

}  // namespace tovmira
