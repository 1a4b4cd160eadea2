#include "service/daemon.hpp"

#include <algorithm>
#include <filesystem>

#include "adapter/host_setup.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/log.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/private_file.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "platform/tcp_socket.hpp"
#include "service/control_server.hpp"
#include "service/instance_lock.hpp"
#include "service/pairing.hpp"

namespace tovmira {

DaemonHooks system_daemon_hooks() {
  DaemonHooks h;
  h.load_settings = [] { return load_config(); };
  h.start = [](const Config& cfg) { return network_start(cfg); };
  h.stop = [](NetworkSession&& s) { network_stop(std::move(s)); };
  h.adapter_failed = [](const NetworkSession& s) { return network_adapter_failed(s); };
  h.now = [] { return DaemonClock::now(); };
  return h;
}

std::shared_ptr<DaemonState> make_daemon_state(DaemonHooks hooks, const std::atomic<bool>& stop_flag) {
  auto st = std::make_shared<DaemonState>();
  st->hooks = std::move(hooks);
  st->stop_flag = &stop_flag;
  return st;
}

uint32_t retry_delay_seconds(uint32_t retry_count) {
  return std::min<uint32_t>(5u << std::min<uint32_t>(retry_count, 4), 60);
}

namespace {

struct StartStopJob {
  std::optional<NetworkSession> session;
  std::optional<DaemonClock::time_point> session_started;
  std::shared_ptr<DaemonState> state;
  bool start = false;
  bool keep_retry = false;
  bool adapter_restart = false;  // after an adapter failure, or the retry of one
};

bool never_retried(std::string_view error) { return is_settings_refusal(error); }

// Under the state's lock.
void schedule_retry(DaemonState& st, std::string_view error, bool restart) {
  uint32_t delay = retry_delay_seconds(st.retry_count);
  ++st.retry_count;
  st.retry_at = st.hooks.now() + std::chrono::seconds(delay);
  st.retry_is_restart = restart;
  log_line(strf("autoconnect: retrying in {} s", delay));
  st.last_error = strf("{} (retrying in {} s)", error, delay);
}

void start_stop_worker(StartStopJob job) {
  DaemonState& st = *job.state;
  const DaemonHooks& h = st.hooks;
  // An adapter that fails again soon after its start waits for the retry schedule.
  const bool quick_failure = job.adapter_restart && job.session_started &&
                             h.now() - *job.session_started < ADAPTER_QUICK_FAILURE;
  if (job.session) {
    h.stop(std::move(*job.session));
    job.session.reset();
  }
  std::optional<NetworkSession> started;
  std::string error;
  std::unique_lock lock(st.mutex, std::defer_lock);
  if (job.start && !quick_failure) {
    for (;;) {
      auto r = h.start(h.load_settings());
      if (r) {
        started = std::move(*r);
        error.clear();
      } else {
        error = r.error();
        log_line(strf("start failed: {}", error));
      }
      lock.lock();
      if (!st.settings_changed) break;
      // Settings saved during this start: the network must run the new ones.
      st.settings_changed = false;
      lock.unlock();
      if (started) h.stop(std::move(*started));
      started.reset();
    }
  } else {
    lock.lock();
  }
  const bool stopping = st.stop_flag->load();
  if (quick_failure && !stopping) {
    schedule_retry(st, "the adapter failed again within 60 s of its start", true);
  } else if (job.start && job.keep_retry && !started && !quick_failure && !never_retried(error) && !st.retry_at &&
             !stopping) {
    schedule_retry(st, error, job.adapter_restart);
  } else {
    // A restart keeps its count so that an adapter failing again backs off further.
    if (started && !job.adapter_restart) st.retry_count = 0;
    st.last_error = quick_failure ? "the adapter failed again within 60 s of its start" : error;
  }
  st.session = std::move(started);
  st.session_started = st.session ? std::optional(h.now()) : std::nullopt;
  st.busy = {};
}

std::string request_job(const std::shared_ptr<DaemonState>& state, bool start, bool keep_retry, bool adapter_restart) {
  DaemonState& st = *state;
  std::lock_guard lock(st.mutex);
  if (!keep_retry) {
    st.retry_at.reset();
    st.retry_count = 0;
    st.retry_is_restart = false;
  }
  if (st.stop_flag->load()) return "ERR busy (stopping)";
  if (!st.busy.empty()) return st.busy == "starting" && start ? "OK" : strf("ERR busy ({})", st.busy);
  st.busy = start ? "starting" : "stopping";
  StartStopJob job;
  job.session = std::move(st.session);
  st.session.reset();
  job.session_started = st.session_started;
  st.session_started.reset();
  job.state = state;
  job.start = start;
  job.keep_retry = keep_retry;
  job.adapter_restart = adapter_restart;
  // The previous worker has let go of the lock for good once busy was empty.
  if (st.worker.joinable()) st.worker.join();
  st.worker = std::thread(start_stop_worker, std::move(job));
  return "OK";
}

}  // namespace

std::string request_start_stop(const std::shared_ptr<DaemonState>& state, bool start, bool keep_retry) {
  return request_job(state, start, keep_retry, false);
}

std::string restart_for_new_settings(const std::shared_ptr<DaemonState>& state) {
  {
    std::lock_guard lock(state->mutex);
    if (!state->session) {
      if (state->busy == "starting") state->settings_changed = true;
      return "OK";
    }
  }
  return request_start_stop(state, true, false);
}

void daemon_checks(const std::shared_ptr<DaemonState>& state) {
  DaemonState& st = *state;
  std::unique_lock lock(st.mutex);
  if (st.retry_at && st.hooks.now() >= *st.retry_at && st.busy.empty() && !st.session) {
    st.retry_at.reset();
    bool restart = std::exchange(st.retry_is_restart, false);
    lock.unlock();
    if (restart || config_get_bool(st.hooks.load_settings(), "autoconnect")) request_job(state, true, true, restart);
    lock.lock();
  }
  bool failed = st.busy.empty() && st.session && st.hooks.adapter_failed(*st.session);
  lock.unlock();
  if (failed) request_job(state, true, true, true);
}

void daemon_shutdown(const std::shared_ptr<DaemonState>& state, const std::function<void()>& revert,
                     DaemonClock::duration wait) {
  DaemonState& st = *state;
  const auto began = DaemonClock::now();
  bool worker_out = false;
  for (;;) {
    {
      std::lock_guard lock(st.mutex);
      if (st.busy.empty()) break;
    }
    if (DaemonClock::now() - began >= wait) {
      worker_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::optional<NetworkSession> session;
  std::thread worker;
  {
    std::lock_guard lock(st.mutex);
    session = std::move(st.session);
    st.session.reset();
    worker = std::move(st.worker);
  }
  if (session) st.hooks.stop(std::move(*session));
  if (worker.joinable()) {
    if (worker_out) worker.detach();  // it may hang for good; the process ends without it
    else worker.join();
  }
  // What a start still under way has changed must not outlive the daemon.
  if (worker_out) revert();
}

std::expected<std::string, std::string> prepare_control_token() {
  // New at every start: a token read by someone else while the daemon was away stays useless.
  uint8_t raw[24];
  random_bytes(raw);
  std::string token = hex_encode(raw);
  // A token nobody can read leaves a daemon nothing can drive.
  if (auto w = write_file_replace_readable(data_file("ipc.token.tmp"), data_file("ipc.token"), token); !w)
    return std::unexpected(strf("cannot write the control token: {}", w.error().text));
  return token;
}

void remove_daemon_files(std::string_view token, bool own_pid_file) {
  std::error_code ec;
  // Only our own token: a file that changed since is someone else's business.
  if (auto text = read_file(data_file("ipc.token")); text && *text == token)
    std::filesystem::remove(data_file("ipc.token"), ec);
  if (own_pid_file) std::filesystem::remove(data_file("network.pid"), ec);
}

std::string port_taken_message(uint16_t port, std::string_view error, const std::optional<PortHolder>& holder) {
  if (!holder)
    return strf("cannot start: 127.0.0.1:{} is taken ({}) \xE2\x80\x94 another Tovmira daemon is already running "
                "(e.g. a second service such as an old tovmiravpnmesh.service, or `tovmira daemon` started by "
                "hand); stop it first",
                port, error);
  // Linux: "uid 1000 (pid 4242, /usr/bin/nc)"; Windows: "pid 4242 (user PC\bob)".
  std::string who;
  std::vector<std::string> more;
  if (holder->uid) who = strf("uid {}", *holder->uid);
  if (holder->pid) {
    if (who.empty()) who = strf("pid {}", *holder->pid);
    else more.push_back(strf("pid {}", *holder->pid));
  }
  if (!holder->program.empty()) more.push_back(holder->program);
  if (!holder->user.empty()) more.push_back("user " + holder->user);
  if (!more.empty()) who += " (" + join(more, ", ") + ")";
  if (holder->privileged)
    return strf("cannot start: 127.0.0.1:{} is taken ({}) by {} \xE2\x80\x94 another Tovmira daemon is already "
                "running (e.g. a second service such as an old tovmiravpnmesh.service, or `tovmira daemon` started "
                "by hand); stop it first",
                port, error, who);
  // Anyone may bind the port while no daemon runs: say so, or the search goes to the wrong place.
  return strf("cannot start: 127.0.0.1:{} is taken ({}) by {}, not by the service; stop that program first", port,
              error, who);
}

int daemon_main(const std::function<void()>& on_ready, const std::function<void()>& on_stopping) {
  // A folder that someone else made or can reach into is not written to at all, the log included.
  auto protect = protect_data_dir(data_dir());
  if (!protect) {
    log_line(strf("cannot start: {}", protect.error()));
    return 1;
  }
  open_log_file(data_file("tovmira.log"));
  if (!protect->empty()) log_line(*protect);
  const uint16_t port = ipc_port();
  auto listener = tcp_listen_loopback(port, false, 128);
  if (!listener) {
    log_line(port_taken_message(port, listener.error(), control_port_holder(port)));
    return 2;
  }
  auto instance = take_instance_lock();
  if (!instance) {
    log_line(instance.error());
    return 1;
  }
  // Only once the port is ours: a second daemon that gives up must not replace the token of
  // the one that runs.
  const auto token = prepare_control_token();
  if (!token) {
    log_line(is_administrator() ? strf("cannot start: {}", token.error())
                                : strf("cannot start: {} (the daemon needs administrator rights, run this with {})",
                                       token.error(), administrator_hint()));
    remove_daemon_files({}, instance->has_value());
    return 1;
  }
  log_line(strf("{} {} service ready (ipc 127.0.0.1:{})", app_name(), app_version(), port));
  (void)revert_system_changes();
  auto state = make_daemon_state(system_daemon_hooks(), process_stop_flag());
  if (config_get_bool(load_config(), "autoconnect")) (void)request_start_stop(state, true, true);
  if (on_ready) on_ready();

  ControlServer server(std::move(*listener), *token, state);
  while (!process_stop_flag().load()) {
    daemon_checks(state);
    server.serve_turn(std::chrono::milliseconds(100));
  }
  log_line(strf("{} {} service stopping", app_name(), app_version()));
  if (on_stopping) on_stopping();
  // Nothing of ours may run on while the process tears its statics down.
  (void)server.join_workers(std::chrono::seconds(10));
  (void)pair_cancel_and_wait(std::chrono::seconds(6));
  daemon_shutdown(state, [] { (void)revert_system_changes(); });
  server.close();
  remove_daemon_files(*token, instance->has_value());
  log_line("service stopped");
  return 0;
}

}  // namespace tovmira
