#include <cstdio>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "icon.hpp"
#include "platform/env.hpp"
#include "platform/single_instance.hpp"
#include "tray_args.hpp"
#include "tray_main.hpp"

namespace tovmira {

int tray_main(int argc, char** argv) {
  prepare_std_streams();
  const TrayArgs args = parse_tray_args(process_arguments(argc, argv));
  if (args.version) {
    std::fputs(strf("{} tray {}\n", app_name(), app_version()).c_str(), stdout);
    return 0;
  }
  if (args.export_dir) {
    if (auto r = export_icons(*args.export_dir); !r) {
      std::fputs((r.error() + "\n").c_str(), stderr);
      return 1;
    }
    return 0;
  }
  const uint16_t port = parse_port(identity_get("app.ipc_port")).value_or(47820);
  auto lock = acquire_instance_lock(port == 65535 ? 47821 : static_cast<uint16_t>(port + 1));
  if (!lock) return 0;
  std::fputs("cannot create tray icon (is a system tray / StatusNotifier host running?)\n", stderr);
  return 1;
}

}  // namespace tovmira
