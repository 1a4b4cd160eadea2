// The daemon: at most one running network, started and stopped on a worker thread of its own,
// automatic starts with their retries, restarts after adapter failures, and the control port
// served on the main thread.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/network.hpp"
#include "foundations/config.hpp"
#include "platform/tcp_listeners.hpp"

namespace tovmira {

using DaemonClock = std::chrono::steady_clock;

// What the daemon drives: the real network in the program, stand-ins in tests.
struct DaemonHooks {
  std::function<Config()> load_settings;
  std::function<std::expected<NetworkSession, std::string>(const Config&)> start;
  std::function<void(NetworkSession&&)> stop;
  std::function<bool(const NetworkSession&)> adapter_failed;
  std::function<DaemonClock::time_point()> now;
};
DaemonHooks system_daemon_hooks();

struct DaemonState {
  std::mutex mutex;
  std::string last_error;
  std::optional<NetworkSession> session;
  std::optional<DaemonClock::time_point> retry_at;
  std::string_view busy;  // "", "starting" or "stopping"
  uint32_t retry_count = 0;
  // When the running network started; an adapter failing soon after goes on the retry
  // schedule instead of restarting at once.
  std::optional<DaemonClock::time_point> session_started;
  bool retry_is_restart = false;    // the pending retry restarts a failed adapter
  bool settings_changed = false;    // saved while starting: the worker starts once more
  std::thread worker;               // the last worker, joined before the next one

  DaemonHooks hooks;
  const std::atomic<bool>* stop_flag = nullptr;
};

std::shared_ptr<DaemonState> make_daemon_state(DaemonHooks hooks, const std::atomic<bool>& stop_flag);

inline constexpr auto ADAPTER_QUICK_FAILURE = std::chrono::seconds(60);
inline constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(30);

// 5, 10, 20, 40, then 60 s.
uint32_t retry_delay_seconds(uint32_t retry_count);

// "OK", or "ERR busy ({})". A client's request (keep_retry false) cancels a pending retry.
std::string request_start_stop(const std::shared_ptr<DaemonState>& state, bool start, bool keep_retry);

// After the settings were saved: restarts a running network, and makes a start under way
// start once more with them. The reply of `setcfg`.
std::string restart_for_new_settings(const std::shared_ptr<DaemonState>& state);

// One turn's retry and adapter checks of the main loop.
void daemon_checks(const std::shared_ptr<DaemonState>& state);

// After the stop flag: waits up to `wait` (30 s) for a worker, stops the network, and reverts
// when a worker is still out (its late changes must not stay).
void daemon_shutdown(const std::shared_ptr<DaemonState>& state, const std::function<void()>& revert,
                     DaemonClock::duration wait = SHUTDOWN_WAIT);

// The line a daemon logs when it cannot bind 127.0.0.1:`port` (the bind's `error`): it names
// the holder when the system does, and says whether that is a daemon of the system's or not.
std::string port_taken_message(uint16_t port, std::string_view error, const std::optional<PortHolder>& holder);

// Runs the daemon until the stop flag and the shutdown, and returns the exit code: 0, 2 when
// the control port is taken, 1 when another network of this data folder runs. `on_ready` runs
// once the port listens, `on_stopping` when the stop flag is seen.
int daemon_main(const std::function<void()>& on_ready = {}, const std::function<void()>& on_stopping = {});

// A new control token (48 hex digits), written to ipc.token with safe rights. Fails with
// "cannot write the control token: …" when it cannot be written.
std::expected<std::string, std::string> prepare_control_token();
// What a stopping daemon leaves behind: ipc.token while it still holds `token`, and
// network.pid when the instance lock was ours.
void remove_daemon_files(std::string_view token, bool own_pid_file);

}  // namespace tovmira
