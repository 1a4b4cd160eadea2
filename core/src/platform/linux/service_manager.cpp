#include "platform/service_manager.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/host_tools.hpp"
#include "platform/linux/systemd_unit.hpp"
#include "platform/linux/unix_group.hpp"
#include "platform/process_info.hpp"

namespace tovmira {

namespace {
std::string unit_name() { return strf("{}.service", identity_get("app.unit")); }
std::filesystem::path unit_path() { return std::filesystem::path(std::string(SYSTEMD_UNIT_DIR)) / unit_name(); }
std::string systemctl() { return find_tool({"/usr/bin/systemctl", "/bin/systemctl"}); }

bool systemctl_run(const RunCommand& run, std::initializer_list<std::string> args) {
  std::vector<std::string> argv{systemctl()};
  argv.insert(argv.end(), args);
  return run(argv);
}
}  // namespace

std::string systemd_quote(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$') out += '$';
    out += c;
  }
  return out + "\"";
}

std::optional<std::string> systemd_unit_text(std::string_view exe, std::string_view description) {
  if (exe.find_first_of("\r\n") != std::string_view::npos || description.find_first_of("\r\n") != std::string_view::npos)
    return std::nullopt;
  const std::string q = systemd_quote(exe);
  return strf(
      "[Unit]\n"
      "Description={}\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart={} service\n"
      "ExecStopPost={} revert\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "TimeoutStopSec=45\n"
      "KillMode=mixed\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      description, q, q);
}

bool systemd_notify(std::string_view socket_path, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return false;
  if (socket_path[0] != '/' && socket_path[0] != '@') return false;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t n = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
  return n == static_cast<ssize_t>(message.size());
}

std::expected<void, std::string> register_service(const std::string& exe, const RunCommand& run) {
  auto text = systemd_unit_text(exe, identity_get("app.description"));
  if (!text) return std::unexpected(strf("{}: the path cannot stand in a unit file", exe));
  const auto path = unit_path();
  auto tmp = path;
  tmp += ".tmp";
  auto w = write_file_replace(tmp, path, *text);
  if (!w) return std::unexpected(w.error().text);
  // Readable by everyone, like every other unit.
  if (::chmod(path.c_str(), 0644) != 0) return std::unexpected(strf("{}: {}", path.string(), std::strerror(errno)));
  systemctl_run(run, {"daemon-reload"});
  return {};
}

std::string_view service_manager_name() { return "systemd"; }

bool enable_service(const RunCommand& run) { return systemctl_run(run, {"enable", unit_name()}); }

bool start_service_now(const RunCommand& run) { return systemctl_run(run, {"start", unit_name()}); }

// restart also starts one that is stopped.
bool restart_service_now(const RunCommand& run) { return systemctl_run(run, {"restart", unit_name()}); }

void unregister_service(const RunCommand& run) {
  systemctl_run(run, {"stop", unit_name()});
  systemctl_run(run, {"disable", unit_name()});
  std::error_code ec;
  std::filesystem::remove(unit_path(), ec);
  systemctl_run(run, {"daemon-reload"});
}

std::expected<std::optional<std::string>, std::string> prepare_group_named(const char* name,
                                                                          const std::filesystem::path& data_dir,
                                                                          const RunCommand& run) {
  if (!group_id(name)) {
    const std::vector<std::string> argv{find_tool({"/usr/sbin/groupadd", "/sbin/groupadd"}), "--system", name};
    if (!run(argv)) return std::unexpected(strf("could not create group {}", name));
  }
  const auto gid = group_id(name);
  if (!gid) return std::unexpected(strf("group {} is missing after creating it", name));
  // A folder made before the group existed keeps root's group: hand it and its token over
  // (new files take the folder's group). Links are left alone.
  for (const auto& path : {data_dir, data_dir / "ipc.token"}) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != 0 || st.st_gid == *gid) continue;
    if (::lchown(path.c_str(), static_cast<uid_t>(-1), *gid) != 0)
      return std::unexpected(strf("{}: {}", path.string(), std::strerror(errno)));
  }
  return strf("Users of the tray must be in group {}: usermod -aG {} NAME, then log in again.", name, name);
}

std::expected<std::optional<std::string>, std::string> prepare_tray_group(const std::filesystem::path& data_dir,
                                                                         const RunCommand& run) {
  return prepare_group_named(TRAY_GROUP, data_dir, run);
}

std::string_view token_reader_remedy() { return "run doctor as root or join the tovmira group"; }

bool service_registered() {
  std::error_code ec;
  return std::filesystem::is_regular_file(unit_path(), ec);
}

std::expected<std::string, std::string> service_binary_path(const std::string& exe) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical(exe, ec);
  if (ec) return std::unexpected(strf("{}: {}", exe, ec.message()));
  return path.string();
}

std::optional<std::string> replaceable_by_users(const std::filesystem::path& exe) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::canonical(exe, ec);
  if (ec) return strf("{}: {}", exe.string(), ec.message());
  for (;;) {
    struct stat st{};
    if (::stat(at.c_str(), &st) != 0) return strf("{}: {}", at.string(), std::strerror(errno));
    if (st.st_uid != 0) return strf("{} belongs to uid {}, not to root", at.string(), static_cast<unsigned>(st.st_uid));
    // A sticky folder (/tmp) lets others add entries but not replace ours.
    bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !sticky_folder)
      return strf("{} may be written by group or others", at.string());
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

std::optional<int> run_as_service(const std::function<int(const ServiceNotifier&)>& daemon) {
  auto socket = get_env("NOTIFY_SOCKET");
  if (!socket || socket->empty()) return std::nullopt;
  install_console_stop_handler();  // systemd stops the service with SIGTERM
  ServiceNotifier n;
  std::string path = *socket;
  n.ready = [path] { systemd_notify(path, "READY=1"); };
  n.stopping = [path] { systemd_notify(path, "STOPPING=1"); };
  return daemon(n);
}

InstalledServices installed_services() {
  InstalledServices out;
  const std::string own = unit_name();
  for (const char* dir : {"/etc/systemd/system", "/run/systemd/system", "/usr/lib/systemd/system"}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) {
      if (ec != std::errc::no_such_file_or_directory) out.unreadable.push_back(strf("{}: {}", dir, ec.message()));
      continue;
    }
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      if (name == own || !it->is_regular_file(ec)) continue;  // links are aliases or masks
      auto text = read_file(it->path());
      if (!text) {
        out.unreadable.push_back(text.error().text);
        continue;
      }
      for (auto line : split(*text, '\n')) {
        line = trim_ascii(line);
        if (line.starts_with("ExecStart=")) out.services.push_back({name, std::string(line.substr(10))});
      }
    }
    if (ec) out.unreadable.push_back(strf("{}: {}", dir, ec.message()));
  }
  return out;
}

}  // namespace tovmira
