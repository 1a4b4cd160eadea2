// boot, service-install, service-uninstall, daemon and service.
#include "service/boot.hpp"

#include <thread>

#include "adapter/host_setup.hpp"
#include "foundations/config.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "service/commands.hpp"
#include "service/daemon.hpp"

namespace tovmira {

RunCommand logged_runner() {
  return [](std::span<const std::string> argv) { return run_command_logged(argv); };
}

std::expected<void, std::string> install_service(const RunCommand& run) {
  const std::string running = current_executable_path();
  if (running.empty()) return std::unexpected(std::string("cannot find the path of the running program"));
  // The file itself, not a junction to it that a user might point elsewhere later.
  const auto exe = service_binary_path(running);
  if (!exe) return std::unexpected(strf("refusing to install the service: {}", exe.error()));
  // The service runs the binary with every right: nobody else may swap it.
  if (auto why = replaceable_by_users(path_from_utf8(*exe)))
    return std::unexpected(strf("refusing to install the service: {}", *why));
  if (auto r = register_service(*exe, run); !r) return r;
  if (!service_registered()) return std::unexpected(std::string("the service is not registered after installing it"));
  return {};
}

std::expected<void, std::string> set_start_at_boot(bool on, const RunCommand& run) {
  if (on && !enable_service(run)) {
    if (auto r = install_service(run); !r) return r;
    if (!enable_service(run))
      return std::unexpected(strf("could not register the {} service", service_manager_name()));
  }
  auto saved = update_config([on](Config& cfg) { return config_set(cfg, "autoconnect", on ? "true" : "false"); });
  if (!saved) return saved;
  log_line(strf("start at boot {}", on ? "on" : "off"));
  return {};
}

std::expected<void, std::string> set_start_at_boot(bool on) { return set_start_at_boot(on, logged_runner()); }

int cmd_boot(CommandArgs args) {
  if (args.size() < 1 || (args[0] != "on" && args[0] != "off")) {
    print_err("usage: tovmira boot on|off\n");
    return 2;
  }
  if (auto r = set_start_at_boot(args[0] == "on"); !r) {
    print_err(r.error() + "\n");
    return 1;
  }
  return 0;
}

int cmd_service_install(CommandArgs) {
  auto run = logged_runner();
  if (auto r = install_service(run); !r) {
    print_err(r.error() + "\n");
    return 1;
  }
  // Made or set aside before the group is given anything in it.
  if (auto folder = protect_data_dir(data_dir()); !folder) {
    print_err(folder.error() + "\n");
    return 1;
  } else if (!folder->empty()) {
    print_out(*folder + "\n");
  }
  // Before the start, so that the service's token is written for the group.
  if (auto g = prepare_tray_group(data_dir(), run); !g) print_err(g.error() + "\n");
  else if (*g) print_out(**g + "\n");
  enable_service(run);
  start_service_now(run);
  return 0;
}

int cmd_service_uninstall(CommandArgs) {
  unregister_service(logged_runner());
  return 0;
}

int cmd_daemon(CommandArgs) {
  install_console_stop_handler();
  int code = daemon_main();
  console_stop_finished();
  return code;
}

int retry_while_port_taken(const std::function<int()>& daemon, std::span<const std::chrono::seconds> waits,
                           const std::function<bool(std::chrono::seconds)>& wait) {
  int code = daemon();
  for (auto d : waits) {
    if (code != 2) break;
    if (!wait(d)) return 0;
    code = daemon();
  }
  return code;
}

bool sleep_unless_stopped(std::chrono::seconds d, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stop.load()) {
    if (std::chrono::steady_clock::now() >= until) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

int cmd_service(CommandArgs args) {
  // The service waits a while for a port someone holds (a foreground daemon says so at once):
  // restarted at once, it would try every 2 s for as long as the other process keeps it.
  auto daemon = [](const ServiceNotifier& n) {
    return retry_while_port_taken([&] { return daemon_main(n.ready, n.stopping); }, PORT_WAITS,
                                  [](std::chrono::seconds d) { return sleep_unless_stopped(d, process_stop_flag()); });
  };
  if (auto code = run_as_service(daemon)) return *code;
  // Outside the service manager the console still stops it cleanly.
  return cmd_daemon(args);
}

}  // namespace tovmira
