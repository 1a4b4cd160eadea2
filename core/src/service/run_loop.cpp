#include "service/run_loop.hpp"

#include "foundations/log.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"

namespace tovmira {

std::expected<void, std::string> apply_run_arguments(Config& cfg, std::span<const std::string> args) {
  const Config before = cfg;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    while (!a.empty() && a.front() == '-') a.remove_prefix(1);
    std::string_view key, value;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      key = a.substr(0, eq);
      value = a.substr(eq + 1);
    } else {
      if (i + 1 >= args.size()) return std::unexpected(strf("missing value for {}", a));
      key = a;
      value = args[++i];
    }
    // A misspelt key would otherwise start the network without the setting it meant.
    if (!is_config_key(key)) return std::unexpected(strf("unknown key '{}' (keys: {})", key, config_keys_text()));
    if (auto err = check_setting(key, value)) return std::unexpected(*err);
    if (auto r = config_set(cfg, key, value); !r) return std::unexpected(r.error());
  }
  if (auto err = check_changed_settings(before, cfg)) return std::unexpected(*err);
  return {};
}

int run_supervise(RunHooks& hooks, const std::atomic<bool>& stop_flag) {
  using namespace std::chrono_literals;
  bool running = true;
  while (!stop_flag.load()) {
    hooks.sleep(200ms);
    if (stop_flag.load()) break;
    if (!running || !hooks.adapter_failed()) continue;
    hooks.stop();
    running = false;
    while (true) {
      auto started = hooks.start();
      if (started) {
        running = true;
        break;
      }
      log_line(strf("reconnect failed: {}; retrying in 5 s", started.error()));
      hooks.sleep(5s);
      if (stop_flag.load()) return 0;  // nothing runs any more
    }
  }
  if (running) hooks.stop();
  return 0;
}

}  // namespace tovmira
