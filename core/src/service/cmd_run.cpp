// `tovmira run`: one network in the foreground, settings from the command line for this run
// only, stopped and reverted on Ctrl+C.
#include <optional>
#include <thread>

#include "engine/network.hpp"
#include "foundations/config.hpp"
#include "foundations/datadir.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "service/commands.hpp"
#include "service/instance_lock.hpp"
#include "service/run_loop.hpp"

namespace tovmira {

int cmd_run(CommandArgs args) {
  Config cfg = load_config();
  if (auto r = apply_run_arguments(cfg, args); !r) {
    print_err(r.error() + "\n");
    return 2;
  }
  if (!is_administrator()) print_err("note: creating the virtual adapter normally needs root/administrator\n");
  auto instance = take_instance_lock();
  if (!instance) {
    print_err(instance.error() + "\n");
    return 1;
  }
  install_console_stop_handler();

  std::optional<NetworkSession> session;
  auto first = network_start(cfg);
  if (!first) {
    log_line(first.error());
    return 1;
  }
  session = std::move(*first);

  RunHooks hooks;
  hooks.start = [&]() -> std::expected<void, std::string> {
    auto s = network_start(cfg);
    if (!s) return std::unexpected(s.error());
    session = std::move(*s);
    return {};
  };
  hooks.stop = [&] {
    if (session) network_stop(std::move(*session));
    session.reset();
  };
  hooks.adapter_failed = [&] { return session && network_adapter_failed(*session); };
  // `doctor` reads what this run's network does from run.status, renewed every second.
  const std::string pid_line = strf("pid={}\n", current_process_id());
  unsigned passes = 0;
  hooks.sleep = [&](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    if (session && passes++ % 5 == 0)
      (void)write_file_replace(data_file("run.status.tmp"), data_file("run.status"),
                               pid_line + network_status_text(*session));
  };
  int code = run_supervise(hooks, process_stop_flag());
  std::error_code ec;
  std::filesystem::remove(data_file("run.status"), ec);
  console_stop_finished();
  return code;
}

}  // namespace tovmira
