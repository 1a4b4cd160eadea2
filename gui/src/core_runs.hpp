// Runs of the core's command line and system operations the tray performs when the daemon
// does not answer. Each returns a success text or an error text.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_runs.hpp"
#include "requests.hpp"

namespace tovmira {

// Writes or removes the tray's autostart entry; "OK" or the error.
TrayResult set_autostart(bool on);
// Whether the autostart entry exists now (the Start at boot tick at start-up).
bool autostart_enabled();

// The fallbacks of the request codes when the daemon is absent (invite, config transfers,
// gen-secret, boot): runs of the core beside the tray.
TrayResult core_invite(std::string_view arg);
TrayResult core_join(std::string_view join_arg, bool start);
TrayResult core_config_export();
TrayResult core_config_import(std::string_view text, bool start);
TrayResult core_gen_secret();
TrayResult core_boot(bool on);

}  // namespace tovmira
