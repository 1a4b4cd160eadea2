// Host set-up of the virtual adapter through the system's tools, and the undo log.
//
// Adapters are named in commands by the placeholder "<<if:GUID>>" (PowerShell form
// "<<ifps:GUID>>"), replaced by the adapter's connection name only when the command runs, so
// undo records in revert.state keep working after a rename. Every change that can be undone
// appends its undo command to revert.state as soon as it has succeeded;
// revert_system_changes runs them last-first and deletes the file.
//
//   revert_system_changes();                                  // leftovers of a crashed run
//   auto dev = open_tap_adapter(iface);
//   set_ipv4_address(dev->guid, ip, prefix);                  // failure ends the start
//   configure_tap_interface(interface_placeholder(dev->guid), subnet_net, prefix, mtu, games);
//   ...
//   revert_system_changes();                                  // at stop
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/host_commands.hpp"
#include "foundations/net.hpp"
#include "platform/process.hpp"

namespace tovmira {

// What the set-up touches outside itself; tests swap it with ScopedHostEnv.
struct HostEnv {
  std::function<std::optional<std::string>(std::string_view guid)> connection_name;
  std::function<std::expected<ProcessResult, std::string>(std::span<const std::string> argv, bool capture)> run;
  const HostCommandBuilder* commands = nullptr;
  std::function<std::string()> executable_path;
};
// The system's: adapter_connection_name, run_process, system_host_commands.
HostEnv system_host_env();
HostEnv& host_env();
class ScopedHostEnv {
 public:
  explicit ScopedHostEnv(HostEnv env);
  ~ScopedHostEnv();
  ScopedHostEnv(const ScopedHostEnv&) = delete;
  ScopedHostEnv& operator=(const ScopedHostEnv&) = delete;

 private:
  HostEnv saved_;
};

std::string interface_placeholder(std::string_view guid);  // "<<if:GUID>>"

// Every placeholder replaced by the adapter's connection name (PowerShell form: every single
// quote, U+2018 to U+201B included, doubled); none when one cannot be resolved or lacks ">>".
std::optional<std::string> expand_interface_placeholders(std::string_view text);
// Every text expanded; none when any expansion fails or the list is empty.
std::optional<Command> build_command(std::span<const std::string> texts);
// True only when the program ran and exited with 0. A run that exits otherwise logs
// "cmd failed: {} -> {}" (the texts as given, placeholders kept; the first 200 characters of
// standard error followed by standard output).
bool run_command_logged(std::span<const std::string> texts);
// The same without capture and without a log.
bool run_command_quiet(std::span<const std::string> texts);
// The text after the arrow of the failure line.
std::string failed_output_text(std::string_view err, std::string_view out);

// The undo commands of a revert.state text in the order a revert runs them (last line first);
// empty lines and lines with an empty program text are left out.
std::vector<Command> parse_revert_lines(std::string_view text);

// Appends one undo line (texts joined by TAB). A text holding TAB, CR or LF is not recorded.
void record_revert(std::span<const std::string> texts);
// Runs revert.state last line first and deletes it. A file that another user owns or others
// may write is refused (logged, kept, nothing run) and so is every revert while the data folder
// is unusable: the error says why. Lines of a shape this program never writes are skipped.
std::expected<void, std::string> revert_system_changes();
// The same, giving how many recorded changes it undid.
std::expected<std::size_t, std::string> revert_system_changes_counted();

std::expected<void, std::string> set_ipv4_address(std::string_view guid, Ipv4 ip, unsigned prefix);
// Never fails; failed steps are logged and skipped.
void configure_tap_interface(std::string_view placeholder, Ipv4 net, unsigned prefix, uint32_t mtu,
                             bool games_broadcast);

}  // namespace tovmira
