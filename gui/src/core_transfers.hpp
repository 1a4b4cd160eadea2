// The tray's own runs of the core's command line, for when the service does not answer:
// plain runs for what a user may do, elevated runs (pkexec) for the rest. An elevated run
// gives no text of the core's, only success or failure; results travel in files.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_run.hpp"
#include "platform/private_temp.hpp"
#include "requests.hpp"

namespace tovmira {

struct CoreCommand {
  std::string core;                      // the core program, by absolute path
  std::optional<std::string> data_dir;   // the tray's TOVMIRA_DIR, handed through the elevation
  std::string elevator = "pkexec";       // found on PATH when a bare name
};
// The core beside the tray (else from the system's own folders, never PATH) and the tray's
// TOVMIRA_DIR.
CoreCommand default_core_command();
// The same for `core` as core_exe_path gives it (a path, or the bare name when none is beside).
CoreCommand core_command_for(const std::string& core);

inline constexpr std::string_view AUTHORIZATION_CANCELLED = "authorization was cancelled";
inline constexpr std::string_view SAVED_NOT_STARTED = "settings saved, but the service did not start";

// Success with the output (invalid UTF-8 replaced, not trimmed) on exit 0; otherwise the
// trimmed standard error, else "tovmira exited with exit code: {}".
TrayResult core_run_result(const std::expected<ChildOutcome, std::string>& run);

// An elevation that did not run the program: pkexec's 126 (the prompt was dismissed) as
// "authorization was cancelled", its 127 as pkexec's own message; none otherwise.
std::optional<TrayResult> elevation_failure(const std::expected<ChildOutcome, std::string>& run);

// The argument array of an elevated run: pkexec, /usr/bin/env TOVMIRA_DIR=… /bin/sh -c
// 'exec "$0" "$@"' when there is a data folder, the core and its arguments.
std::vector<std::string> elevated_argv(const CoreCommand& cmd, const std::string& elevator_path,
                                       const std::vector<std::string>& args);
TrayResult run_core_elevated(const CoreCommand& cmd, const std::vector<std::string>& args);
// pkexec systemctl start UNIT, with systemctl from the system's folders: "OK", the elevation's
// failure, or "pkexec failed".
TrayResult start_service_by_elevation(const CoreCommand& cmd, const std::string& unit);
// A plain run with `input` on standard input.
TrayResult run_core_plain(const CoreCommand& cmd, const std::vector<std::string>& args, std::string_view input = {});

// The settings file for a transfer, named "tovmira-{pid}-{nanoseconds}.ini" in a private folder.
std::expected<PrivateTempFile, std::string> write_temp_ini(std::string_view text);
TrayResult import_config_elevated(const CoreCommand& cmd, std::string_view text, bool start);
TrayResult export_config_elevated(const CoreCommand& cmd);

// "connect CODE [PASSWORD64]" or "save …" → "CODE\n" or "CODE\npassword=PASSWORD64\n".
std::string join_arg_to_import_text(std::string_view join_arg);

// The request workers' fallbacks.
TrayResult invite_by_core(const CoreCommand& cmd, std::string_view arg);
TrayResult join_by_core(const CoreCommand& cmd, std::string_view join_arg, bool start);
TrayResult export_by_core(const CoreCommand& cmd);
TrayResult import_by_core(const CoreCommand& cmd, std::string_view text, bool start);
TrayResult gen_secret_by_core(const CoreCommand& cmd);
TrayResult boot_by_core(const CoreCommand& cmd, bool on);

}  // namespace tovmira
