// Programs of the user's desktop session: started with the tray's own environment (display,
// home), by absolute path, as an argument array, never through a shell.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "requests.hpp"

namespace tovmira {

// The first PATH entry holding an executable regular file `name` (Windows: `name` with ".exe");
// empty and relative entries are skipped (a relative entry would depend on the tray's working
// folder).
std::optional<std::string> find_on_path(const std::string& name);

// The Mumble client: on PATH (Windows: "mumble.exe" under the Program Files folders first).
std::optional<std::string> find_mumble_client();

// The core where an install puts it, for a tray that has none beside it (Linux: the system's
// program folders, the first of them when none holds it; Windows: the service's folder under
// %ProgramFiles%, empty when absent); never from PATH, as an elevated run would give
// administrator rights to whatever a writable PATH entry holds.
std::string installed_core_path();

// Starts argv (argv[0] absolute) with standard input and outputs on the null device, in its
// own process group, and waits for it: its exit code, or the system's text when it cannot start.
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv);
// Starts argv the same way without waiting; a thread reaps it. The system's text on failure.
std::expected<void, std::string> start_detached(const std::vector<std::string>& argv);

// The desktop's opener (xdg-open; Windows: rundll32 url.dll,FileProtocolHandler) on `target`, on a thread of its own: its result is unused.
void open_with_desktop_opener(const std::string& target);

// The autostart entry $XDG_CONFIG_HOME/autostart/{app.service}.desktop (XDG_CONFIG_HOME
// defaults to ~/.config), starting this tray at login (Windows: the {app.service} value under
// the user's Run key, through reg).
TrayResult write_autostart_entry(bool on);
bool autostart_entry_exists();
std::string autostart_entry_path();
// Exec= value for a program path: quoted and escaped as desktop entries want.
std::string desktop_exec_quote(const std::string& path);

}  // namespace tovmira
