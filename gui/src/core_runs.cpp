#include "core_runs.hpp"

#include <fstream>

#include "core_transfers.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/desktop.hpp"

namespace tovmira {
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
  const std::string unit(identity_get("app.unit").empty() ? "tovmira" : identity_get("app.unit"));
  return start_service_by_elevation(default_core_command(), unit);
}

TrayResult set_autostart(bool on) { return write_autostart_entry(on); }

bool autostart_enabled() { return autostart_entry_exists(); }

TrayResult core_invite(std::string_view arg) { return invite_by_core(default_core_command(), arg); }
TrayResult core_join(std::string_view join_arg, bool start) {
  return join_by_core(default_core_command(), join_arg, start);
}
TrayResult core_config_export() { return export_by_core(default_core_command()); }
TrayResult core_config_import(std::string_view text, bool start) {
  return import_by_core(default_core_command(), text, start);
}
TrayResult core_gen_secret() { return gen_secret_by_core(default_core_command()); }
TrayResult core_boot(bool on) { return boot_by_core(default_core_command(), on); }

}  // namespace tovmira
