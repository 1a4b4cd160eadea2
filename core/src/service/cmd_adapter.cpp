// tap-check and revert.
#include "adapter/host_setup.hpp"
#include "adapter/tap_adapter.hpp"
#include "foundations/config.hpp"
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
  (void)revert_system_changes();  // a refusal is logged; the command still exits with 0
  return 0;
}

}  // namespace tovmira
