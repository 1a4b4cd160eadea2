#include "service/daemon.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "fakes/temp_data_dir.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

// Stand-in network: each start takes the next scripted result; the clock moves by hand.
struct Rig {
  std::mutex mu;
  std::deque<std::string> results;  // "" succeeds, anything else is the error
  int starts = 0, stops = 0;
  bool failed_adapter = false;
  bool autoconnect = true;
  std::string name = "a";
  std::vector<std::string> started_names;
  DaemonClock::time_point now = DaemonClock::now();
  std::atomic<bool> stop_flag{false};
  std::atomic<int> start_delay_ms{0};
  std::shared_ptr<DaemonState> state;

  Rig() {
    DaemonHooks h;
    h.load_settings = [this] {
      std::lock_guard l(mu);
      return Config{{"autoconnect", autoconnect ? "true" : "false"}, {"name", name}};
    };
    h.start = [this](const Config& cfg) -> std::expected<NetworkSession, std::string> {
      std::this_thread::sleep_for(std::chrono::milliseconds(start_delay_ms.load()));
      std::lock_guard l(mu);
      ++starts;
      started_names.push_back(config_get(cfg, "name"));
      std::string r = results.empty() ? "" : results.front();
      if (!results.empty()) results.pop_front();
      if (!r.empty()) return std::unexpected(r);
      return NetworkSession{};
    };
    h.stop = [this](NetworkSession&&) {
      std::lock_guard l(mu);
      ++stops;
    };
    h.adapter_failed = [this](const NetworkSession&) {
      std::lock_guard l(mu);
      return failed_adapter;
    };
    h.now = [this] {
      std::lock_guard l(mu);
      return now;
    };
    state = make_daemon_state(std::move(h), stop_flag);
  }
  ~Rig() {
    idle();
    if (state->worker.joinable()) state->worker.join();
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard l(mu);
    now += s;
  }
  // Waits until no worker runs.
  void idle() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard l(state->mutex);
        if (state->busy.empty()) return;
      }
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "worker never ended";
  }
  std::string last_error() {
    std::lock_guard l(state->mutex);
    return state->last_error;
  }
  bool running() {
    std::lock_guard l(state->mutex);
    return state->session.has_value();
  }
  uint32_t retry_count() {
    std::lock_guard l(state->mutex);
    return state->retry_count;
  }
};

TEST(RetryDelay, Schedule) {
  const uint32_t want[] = {5, 10, 20, 40, 60, 60, 60};
  for (uint32_t i = 0; i < std::size(want); ++i) EXPECT_EQ(retry_delay_seconds(i), want[i]) << i;
  EXPECT_EQ(retry_delay_seconds(UINT32_MAX), 60u);
}

TEST(Daemon, AutomaticStartRetriesOnTheSchedule) {
  Rig rig;
  rig.results = {"MQTT broker: refused", "MQTT broker: refused", "MQTT broker: refused", "MQTT broker: refused",
                 "MQTT broker: refused", "MQTT broker: refused", ""};
  EXPECT_EQ(request_start_stop(rig.state, true, true), "OK");
  rig.idle();
  for (uint32_t delay : {5u, 10u, 20u, 40u, 60u, 60u}) {
    EXPECT_EQ(rig.last_error(), strf("MQTT broker: refused (retrying in {} s)", delay));
    rig.advance(std::chrono::seconds(delay - 1));
    daemon_checks(rig.state);
    rig.idle();
    int before = rig.starts;
    rig.advance(1s);
    daemon_checks(rig.state);
    rig.idle();
    EXPECT_EQ(rig.starts, before + 1) << delay;
  }
  EXPECT_TRUE(rig.running());
  EXPECT_EQ(rig.last_error(), "");
  EXPECT_EQ(rig.retry_count(), 0u);
}

TEST(Daemon, RetryCasesTable) {
  struct Case {
    std::string error;
    bool keep_retry;
    bool retried;
  } cases[] = {
      {"MQTT broker: timed out", true, true},
      {"missing setting secret: make a secret with `tovmira gen-secret` and save it with `tovmira set secret=<it>`, "
       "or join a network with `tovmira join <code>`",
       true, false},
      {"invalid subnet", true, false},
      {"MQTT broker: timed out", false, false},  // a client's start is not retried
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.results = {c.error};
    request_start_stop(rig.state, true, c.keep_retry);
    rig.idle();
    std::lock_guard l(rig.state->mutex);
    EXPECT_EQ(rig.state->retry_at.has_value(), c.retried) << c.error;
    EXPECT_EQ(rig.state->last_error, c.retried ? c.error + " (retrying in 5 s)" : c.error);
  }
}

TEST(Daemon, ClientRequestCancelsRetryAndRetryDropsWithoutAutoconnect) {
  Rig rig;
  rig.results = {"MQTT broker: x", "MQTT broker: x", "MQTT broker: x"};
  request_start_stop(rig.state, true, true);
  rig.idle();
  rig.advance(5s);
  daemon_checks(rig.state);
  rig.idle();
  EXPECT_EQ(rig.retry_count(), 2u);
  EXPECT_EQ(request_start_stop(rig.state, false, false), "OK");  // a client's stop
  rig.idle();
  EXPECT_EQ(rig.retry_count(), 0u);
  {
    std::lock_guard l(rig.state->mutex);
    EXPECT_FALSE(rig.state->retry_at);
  }
  // A retry whose time comes after autoconnect was cleared starts nothing.
  request_start_stop(rig.state, true, true);
  rig.idle();
  rig.autoconnect = false;
  rig.advance(60s);
  int before = rig.starts;
  daemon_checks(rig.state);
  rig.idle();
  EXPECT_EQ(rig.starts, before);
}

TEST(Daemon, BusyTable) {
  Rig rig;
  rig.start_delay_ms = 300;
  EXPECT_EQ(request_start_stop(rig.state, true, false), "OK");
  EXPECT_EQ(request_start_stop(rig.state, true, false), "OK");
  EXPECT_EQ(request_start_stop(rig.state, false, false), "ERR busy (starting)");
  rig.idle();
  EXPECT_EQ(rig.starts, 1);
  rig.start_delay_ms = 0;
  {
    // A stop under way refuses everything.
    std::lock_guard l(rig.state->mutex);
    rig.state->busy = "stopping";
  }
  EXPECT_EQ(request_start_stop(rig.state, true, false), "ERR busy (stopping)");
  EXPECT_EQ(request_start_stop(rig.state, false, false), "ERR busy (stopping)");
  {
    std::lock_guard l(rig.state->mutex);
    rig.state->busy = {};
  }
  rig.stop_flag = true;  // once stopping, no start begins
  EXPECT_EQ(request_start_stop(rig.state, true, false), "ERR busy (stopping)");
  EXPECT_EQ(rig.starts, 1);
}

TEST(Daemon, SettingsSavedDuringStartStartOnceMore) {
  Rig rig;
  rig.start_delay_ms = 300;
  request_start_stop(rig.state, true, false);
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard l(rig.mu);
    rig.name = "b";
  }
  EXPECT_EQ(restart_for_new_settings(rig.state), "OK");
  rig.idle();
  EXPECT_EQ(rig.started_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.stops, 1);  // the start with the old settings
  EXPECT_TRUE(rig.running());
  // While running: a restart.
  rig.start_delay_ms = 0;
  EXPECT_EQ(restart_for_new_settings(rig.state), "OK");
  rig.idle();
  EXPECT_EQ(rig.starts, 3);
  EXPECT_EQ(rig.stops, 2);
  // Stopped: saved, nothing started.
  request_start_stop(rig.state, false, false);
  rig.idle();
  EXPECT_EQ(restart_for_new_settings(rig.state), "OK");
  rig.idle();
  EXPECT_EQ(rig.starts, 3);
}

TEST(Daemon, AdapterFailureRestartsAndQuickFailureBacksOff) {
  Rig rig;
  request_start_stop(rig.state, true, false);
  rig.idle();
  rig.advance(120s);  // ran long enough: restarted at once
  rig.failed_adapter = true;
  daemon_checks(rig.state);
  rig.failed_adapter = false;
  rig.idle();
  EXPECT_EQ(rig.starts, 2);
  EXPECT_TRUE(rig.running());
  // Failing again within 60 s of that start: stopped, restarted on the schedule.
  for (uint32_t delay : {5u, 10u, 20u}) {
    rig.advance(10s);
    rig.failed_adapter = true;
    daemon_checks(rig.state);
    rig.failed_adapter = false;
    rig.idle();
    EXPECT_FALSE(rig.running());
    EXPECT_EQ(rig.last_error(), strf("the adapter failed again within 60 s of its start (retrying in {} s)", delay));
    int before = rig.starts;
    rig.autoconnect = false;  // a restart does not depend on autoconnect
    rig.advance(std::chrono::seconds(delay));
    daemon_checks(rig.state);
    rig.idle();
    EXPECT_EQ(rig.starts, before + 1);
    EXPECT_TRUE(rig.running());
  }
}

TEST(Daemon, ShutdownStopsTheNetworkAndRevertsAfterAHungStart) {
  {
    Rig rig;
    request_start_stop(rig.state, true, false);
    rig.idle();
    rig.stop_flag = true;
    bool reverted = false;
    daemon_shutdown(rig.state, [&] { reverted = true; });
    EXPECT_EQ(rig.stops, 1);
    EXPECT_FALSE(reverted);  // the stop itself reverts
  }
  {
    Rig rig;
    rig.start_delay_ms = 1500;  // a start that outlasts the wait
    request_start_stop(rig.state, true, false);
    rig.stop_flag = true;
    bool reverted = false;
    const auto began = std::chrono::steady_clock::now();
    daemon_shutdown(rig.state, [&] { reverted = true; }, 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1000ms);  // not waited for
    EXPECT_TRUE(reverted);  // what the late start changes is undone
    EXPECT_EQ(rig.stops, 0);  // no session was there to stop
    {
      std::lock_guard l(rig.state->mutex);
      EXPECT_FALSE(rig.state->worker.joinable());  // let go of, not joined
    }
    rig.idle();  // the detached start ends before the rig goes
    std::this_thread::sleep_for(50ms);
  }
}

TEST(ControlToken, FreshAtEveryStart) {
  // A token that leaked once must not outlive the daemon that made it.
  testing::TempDataDir dir;
  std::string previous;
  for (const std::string& content : {std::string(31, 'a'), std::string(32, 'b'), "  " + std::string(40, 'c') + "\n",
                                     std::string(48, 'e'), std::string()}) {
    dir.write("ipc.token", content);
    std::string token = prepare_control_token().value_or("");
    EXPECT_EQ(token.size(), 48u) << content;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(token, std::string(trim_ascii(content)));
    EXPECT_NE(token, previous);
    EXPECT_EQ(dir.read("ipc.token"), token);
    previous = token;
  }
  std::filesystem::remove(dir.file("ipc.token"));
  std::string fresh = prepare_control_token().value_or("");
  EXPECT_EQ(fresh.size(), 48u);
  EXPECT_NE(prepare_control_token().value_or(""), fresh);
  for (const auto& line : log_history()) EXPECT_EQ(line.find(fresh), std::string::npos);
}

TEST(ControlToken, ADaemonWhoseTokenCannotBeWrittenDoesNotStart) {
  testing::TempDataDir dir;
  std::filesystem::create_directory(dir.file("ipc.token.tmp"));  // the write's temporary cannot be made
  auto token = prepare_control_token();
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().starts_with("cannot write the control token: ")) << token.error();
  // The port is taken first, and other tests of this machine may hold it for a while (seconds,
  // when the machine is loaded).
  int rc = daemon_main();
  for (int i = 0; rc == 2 && i < 300; ++i) {
    std::this_thread::sleep_for(100ms);
    rc = daemon_main();
  }
  EXPECT_EQ(rc, 1);
  EXPECT_NE(log_history().back().find("cannot start: cannot write the control token: "), std::string::npos)
      << log_history().back();
  EXPECT_FALSE(std::filesystem::exists(dir.file("network.pid")));  // it went no further
}

TEST(Daemon, ATakenPortNamesItsHolder) {
  const std::string old_text =
      "cannot start: 127.0.0.1:47820 is taken (in use) \xE2\x80\x94 another Tovmira daemon is already running (e.g. a "
      "second service such as an old tovmiravpnmesh.service, or `tovmira daemon` started by hand); stop it first";
  auto holder = [](std::optional<uint32_t> uid, std::optional<uint32_t> pid, std::string program, std::string user,
                   bool privileged) { return PortHolder{uid, pid, std::move(program), std::move(user), privileged}; };
  struct Case {
    std::optional<PortHolder> holder;
    std::string text;
  } cases[] = {
      {std::nullopt, old_text},
      {holder(1000, 4242, "/usr/bin/nc.openbsd", "", false),
       "cannot start: 127.0.0.1:47820 is taken (in use) by uid 1000 (pid 4242, /usr/bin/nc.openbsd), not by the "
       "service; stop that program first"},
      {holder(1000, std::nullopt, "", "", false),
       "cannot start: 127.0.0.1:47820 is taken (in use) by uid 1000, not by the service; stop that program first"},
      {holder(std::nullopt, 4242, "", "PC\\bob", false),
       "cannot start: 127.0.0.1:47820 is taken (in use) by pid 4242 (user PC\\bob), not by the service; stop that "
       "program first"},
      {holder(0, 812, "/usr/bin/tovmira", "", true),
       "cannot start: 127.0.0.1:47820 is taken (in use) by uid 0 (pid 812, /usr/bin/tovmira) \xE2\x80\x94 another "
       "Tovmira daemon is already running (e.g. a second service such as an old tovmiravpnmesh.service, or `tovmira "
       "daemon` started by hand); stop it first"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_taken_message(47820, "in use", c.holder), c.text);
}

TEST(ControlToken, StopRemovesWhatTheDaemonOwns) {
  testing::TempDataDir dir;
  struct Case {
    std::string token_file;
    bool own_pid;
    bool token_left, pid_left;
  } cases[] = {
      {"tok", true, false, false},
      {"tok", false, false, true},
      {"another daemon's", true, true, false},
  };
  for (const auto& c : cases) {
    dir.write("ipc.token", c.token_file);
    dir.write("network.pid", "123\n");
    remove_daemon_files("tok", c.own_pid);
    EXPECT_EQ(std::filesystem::exists(dir.file("ipc.token")), c.token_left) << c.token_file;
    EXPECT_EQ(std::filesystem::exists(dir.file("network.pid")), c.pid_left) << c.own_pid;
  }
}

}  // namespace
}  // namespace tovmira
