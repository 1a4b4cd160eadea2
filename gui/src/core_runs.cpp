#include "core_runs.hpp"

#include "core_transfers.hpp"
#include "platform/desktop.hpp"

namespace tovmira {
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
