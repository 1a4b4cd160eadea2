// The foreground `run` command: its argument forms and its supervision loop.
#pragma once
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <span>
#include <string>

#include "foundations/config.hpp"

namespace tovmira {

// --key value, --key=value, key=value (any number of leading '-'), stored for this run only.
// The error is the text to print: "missing value for {}", an unknown key with the list of
// keys, or a refused value (check_setting).
std::expected<void, std::string> apply_run_arguments(Config& cfg, std::span<const std::string> args);

// What the loop drives; network start and stop in the program, stand-ins in tests.
struct RunHooks {
  std::function<std::expected<void, std::string>()> start;  // starts the one network
  std::function<void()> stop;                               // stops it
  std::function<bool()> adapter_failed;                     // of the running network
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Runs after a successful first start until `stop_flag`: every 200 ms looks at the adapter and
// restarts the network when it failed, retrying a failed restart every 5 s. Returns the exit
// code (0).
int run_supervise(RunHooks& hooks, const std::atomic<bool>& stop_flag);

}  // namespace tovmira
