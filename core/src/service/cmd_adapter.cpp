// tap-check and revert.
#include "adapter/host_setup.hpp"
#include "adapter/tap_adapter.hpp"
#include "foundations/config.hpp"
#include "foundations/text.hpp"
#include "service/commands.hpp"
#include "service/instance_lock.hpp"

namespace tovmira {

// Exit 0 when a TAP adapter is installed (Linux: or the `iface` one can be made), else 1.
int cmd_tap_check(CommandArgs) {
  if (!list_tap_adapters().empty()) return 0;
  Config cfg = load_config();
  return tap_adapter_to_create(config_get(cfg, "iface")) ? 0 : 1;
}

// Refused beside a live network: its changes are still in use.
int cmd_revert(CommandArgs) {
  auto lock = take_instance_lock();
  if (!lock) {
    print_err(lock.error() + "\n");
    return 1;
  }
  // A refusal is logged; the command still exits with 0.
  if (auto undone = revert_system_changes_counted()) {
    if (*undone == 0)
      print_out("nothing to revert\n");
    else
      print_out(strf("undid {} system change{}\n", *undone, *undone == 1 ? "" : "s"));
  }
  return 0;
}

}  // namespace tovmira
