// The system's service manager as the core uses it: systemd on Linux, the service control
// manager through sc.exe on Windows. Every run goes through `run` (the logged command runner
// in the program, a recorder in tests), which returns whether the run succeeded.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

using RunCommand = std::function<bool(std::span<const std::string>)>;

// Registers the service whose command line is `exe` and "service", restarted on failure.
// Linux: writes the unit file (0644) and reloads systemd; the error is the write's.
// Windows: sc create (when it exists already, its command is set anew), description, failure actions
// (longer waits after repeated failures) and their flag (so that a daemon that stops with an
// error counts as failed too), their results left to the runner's log; then fails unless the
// manager starts exactly this command, and sets the preshutdown time-out.
std::expected<void, std::string> register_service(const std::string& exe, const RunCommand& run);
// The service manager's name in messages: "systemd" (Linux), "Windows" (Windows).
std::string_view service_manager_name();
// Automatic start at boot (systemctl enable / sc config start= auto).
bool enable_service(const RunCommand& run);
// Starts it now (systemctl start / sc start). Windows: one that runs is stopped first (sc stop,
// waiting up to 40 s) and started anew, so that it reads the settings as they are now.
bool start_service_now(const RunCommand& run);
// Starts it, and one that runs anew, so that it reads the settings as they are now (Linux:
// systemctl restart; Windows: start_service_now).
bool restart_service_now(const RunCommand& run);
// Stops and removes it (Linux: stop, disable, unit removed, reload; Windows: sc stop, 2 s,
// sc delete). Results are left to the runner's log.
void unregister_service(const RunCommand& run);
// Whether the service is registered now.
bool service_registered();
// The path to register for `exe`: the file it names with every link on the way resolved
// (Windows: GetFinalPathNameByHandleW; Linux: the canonical path), or why it cannot be found.
std::expected<std::string, std::string> service_binary_path(const std::string& exe);
// Why users other than administrators could replace `exe`; none when only administrators can.
// Linux: it or a folder above it is not root's, or group or others may write to it. Windows: it
// or its folder is owned by such a user or open to their writes, deletion or rights changes, or
// a folder further up lets them delete, rename or re-permission what it holds (adding entries,
// as every user may in C:\, does not count), or one of them is a junction or link.
std::optional<std::string> replaceable_by_users(const std::filesystem::path& exe);

// The group `tovmira`, whose members may drive the service from the tray, is created when
// missing and may read the control token; the line telling how to join it. Linux: a system
// group (groupadd --system), given to the data folder and its token. Windows: a local group
// (NetLocalGroupAdd) into which the user signed in to this session is put, who may differ
// from the administrator whose password raised the prompt.
std::expected<std::optional<std::string>, std::string> prepare_tray_group(const std::filesystem::path& data_dir,
                                                                         const RunCommand& run);
// What to do about a control token this user may not read, for messages.
std::string_view token_reader_remedy();

// The other services the system knows, with the command each starts, and the places that
// could not be read (in English, with the reason). The program's own service is left out.
// Linux: `ExecStart=` of the units in /etc, /run and /usr/lib systemd/system; Windows: the
// `ImagePath` of each service in the registry.
struct InstalledService {
  std::string name;
  std::string command;
};
struct InstalledServices {
  std::vector<InstalledService> services;
  std::vector<std::string> unreadable;
};
InstalledServices installed_services();

// The stop flag's hooks while the process runs as the service.
struct ServiceNotifier {
  std::function<void()> ready;     // the control port listens
  std::function<void()> stopping;  // the stop flag was seen
};
// When the service manager started this process: runs `daemon` as the service and returns
// its exit code; none when the manager did not start it (the caller runs the daemon itself).
std::optional<int> run_as_service(const std::function<int(const ServiceNotifier&)>& daemon);

}  // namespace tovmira
