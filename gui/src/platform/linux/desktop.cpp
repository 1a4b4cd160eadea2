#include "platform/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/host_tools.hpp"
#include "platform/linux/spawn_util.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tovmira {
namespace {

std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/')
    return std::unexpected(std::string("program must be given by absolute path"));
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  setup.default_signals(true);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string config_home() {
  if (auto x = get_env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') return *x;
  return get_env("HOME").value_or("/") + "/.config";
}

}  // namespace

std::optional<std::string> find_on_path(const std::string& name) {
  auto path = get_env("PATH");
  if (!path) return std::nullopt;
  for (std::string_view dir : split(*path, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> find_mumble_client() { return find_on_path("mumble"); }

std::string installed_core_path() {
  return find_tool({"/usr/local/sbin/tovmira", "/usr/local/bin/tovmira", "/usr/sbin/tovmira", "/usr/bin/tovmira"});
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  return wait_exit(*pid);
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  auto pid = spawn(argv);
  if (!pid) return std::unexpected(pid.error());
  std::thread([p = *pid] { wait_exit(p); }).detach();  // the tray never reports how it ended
  return {};
}

void open_with_desktop_opener(const std::string& target) {
  std::thread([target] {
    if (auto opener = find_on_path("xdg-open")) (void)run_and_wait({*opener, target});
  }).detach();
}

std::string autostart_entry_path() {
  return config_home() + "/autostart/" + std::string(identity_get("app.service")) + ".desktop";
}

std::string desktop_exec_quote(const std::string& path) {
  // Inside the quotes \ " ` $ take a backslash; the file format then doubles every backslash
  // again, and % is the field-code escape.
  std::string q = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') q += "\\\\";
    else if (c == '\\') q += "\\\\\\";
    if (c == '%') q += "%";
    q += c;
  }
  return q + "\"";
}

TrayResult write_autostart_entry(bool on) {
  const std::string file = autostart_entry_path();
  std::error_code ec;
  if (!on) {
    if (!std::filesystem::remove(file, ec) || ec) return std::unexpected(std::string("autostart failed"));
    return std::string("OK");
  }
  const std::string self = current_executable_path();
  if (self.empty() || self.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(std::string("autostart failed"));
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  const std::string text = strf(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nX-GNOME-Autostart-enabled=true\n",
      app_name(), desktop_exec_quote(self));
  const std::string tmp = file + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return std::unexpected(std::string("autostart failed"));
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) return std::unexpected(std::string("autostart failed"));
  return std::string("OK");
}

bool autostart_entry_exists() {
  std::error_code ec;
  return std::filesystem::is_regular_file(autostart_entry_path(), ec);
}

}  // namespace tovmira
