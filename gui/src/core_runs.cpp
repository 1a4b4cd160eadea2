#include "core_runs.hpp"

#include <fstream>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/desktop.hpp"

namespace tovmira {
namespace {

TrayResult not_running() { return std::unexpected(std::string(SERVICE_NOT_RUNNING)); }

}  // namespace

TrayResult run_hidden(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.push_back(program.find('/') == std::string::npos ? find_on_path(program).value_or(program) : program);
  argv.insert(argv.end(), args.begin(), args.end());
  if (argv[0].empty() || argv[0][0] != '/') return std::unexpected(strf("{}: not found", program));
  auto r = run_and_wait(argv);
  if (!r) return std::unexpected(r.error());
  if (*r != 0) return std::unexpected(strf("{} failed", program));
  return std::string("OK");
}

TrayResult start_service_elevated() {
  return run_hidden("pkexec", {find_on_path("systemctl").value_or("/usr/bin/systemctl"), "start",
                               std::string(identity_get("app.unit").empty() ? "tovmira"
                                                                            : identity_get("app.unit"))});
}

TrayResult set_autostart(bool on) { return write_autostart_entry(on); }

bool autostart_enabled() { return autostart_entry_exists(); }

// The core runs (and the elevated transfers behind them) arrive with the windows that use
// them; until then the daemon is the only way.
TrayResult core_invite(std::string_view) { return not_running(); }
TrayResult core_join(std::string_view, bool) { return not_running(); }
TrayResult core_config_export() { return not_running(); }
TrayResult core_config_import(std::string_view, bool) { return not_running(); }
TrayResult core_gen_secret() { return not_running(); }
TrayResult core_boot(bool) { return not_running(); }

}  // namespace tovmira
