#include "service/run_loop.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovmira {
namespace {

TEST(RunArguments, AllThreeForms) {
  Config cfg;
  std::vector<std::string> args = {"--mtu", "1300", "port=5000", "-name=Box", "---topic", " games "};
  ASSERT_TRUE(apply_run_arguments(cfg, args));
  EXPECT_EQ(cfg["mtu"], "1300");
  EXPECT_EQ(cfg["port"], "5000");
  EXPECT_EQ(cfg["name"], "Box");
  EXPECT_EQ(cfg["topic"], "games");  // trimmed
}

TEST(RunArguments, ValueMayHoldEqualsAndBeEmpty) {
  Config cfg;
  std::vector<std::string> args = {"--secret=a=b", "stun=", "--turn", "off"};
  ASSERT_TRUE(apply_run_arguments(cfg, args));
  EXPECT_EQ(cfg["secret"], "a=b");
  EXPECT_EQ(cfg["stun"], "");
  EXPECT_EQ(cfg["turn"], "off");
}

TEST(RunArguments, MissingValue) {
  Config cfg;
  std::vector<std::string> args = {"port=1", "--mtu"};
  auto r = apply_run_arguments(cfg, args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "missing value for mtu");
}

TEST(RunArguments, UnknownKeysAndBadValuesAreRefused) {
  const std::string keys = config_keys_text();
  struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--mqtt-tls", "false", "--bogus", "1"}, "unknown key 'mqtt-tls' (keys: " + keys + ")"},
      {{"--mqtt_tls", "false", "--bogus", "1"}, "unknown key 'bogus' (keys: " + keys + ")"},
      {{"--port", "abc"}, "invalid port 'abc': a UDP port 0..65535 (0 = any) (example port=0)"},
      {{"--subnet=8.8.0.0/16"}, "invalid subnet '8.8.0.0/16': not a private range: use one inside 10.0.0.0/8, "
                                "172.16.0.0/12 or 192.168.0.0/16 (example subnet=10.77.0.0/16)"},
      {{"--ip", "10.1.0.1"}, "invalid ip '10.1.0.1': outside the subnet 10.77.0.0/16 (empty = derived) (example "
                             "ip=10.77.0.20)"},
  };
  for (const auto& c : cases) {
    Config cfg;
    auto r = apply_run_arguments(cfg, c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error(), c.error);
  }
  Config cfg;
  EXPECT_TRUE(apply_run_arguments(cfg, std::vector<std::string>{"--subnet", "10.1.0.0/16", "--ip", "10.1.0.1"}));
}

struct FakeNet {
  int starts = 0, stops = 0;
  std::vector<bool> start_results;  // consumed in order; true when exhausted
  int fail_after_polls = -1;        // adapter fails at this poll
  int polls = 0;
  int sleeps_5s = 0;
  std::atomic<bool> stop{false};
  int stop_after_sleeps = 1000;
  int sleeps = 0;

  RunHooks hooks() {
    RunHooks h;
    h.start = [this]() -> std::expected<void, std::string> {
      ++starts;
      bool ok = true;
      if (!start_results.empty()) {
        ok = start_results.front();
        start_results.erase(start_results.begin());
      }
      if (ok) return {};
      return std::unexpected(std::string("cannot open TAP adapter: gone"));
    };
    h.stop = [this] { ++stops; };
    h.adapter_failed = [this] { return ++polls == fail_after_polls; };
    h.sleep = [this](std::chrono::milliseconds d) {
      if (d == std::chrono::seconds(5)) ++sleeps_5s;
      if (++sleeps >= stop_after_sleeps) stop = true;
    };
    return h;
  }
};

TEST(RunSupervise, StopsTheNetworkOnTheStopFlag) {
  FakeNet n;
  n.stop_after_sleeps = 3;
  auto h = n.hooks();
  EXPECT_EQ(run_supervise(h, n.stop), 0);
  EXPECT_EQ(n.stops, 1);
  EXPECT_EQ(n.starts, 0);
}

TEST(RunSupervise, RestartsAfterAdapterFailureAndRetriesEvery5s) {
  FakeNet n;
  n.fail_after_polls = 2;
  n.start_results = {false, false, true};
  n.stop_after_sleeps = 10;
  auto h = n.hooks();
  EXPECT_EQ(run_supervise(h, n.stop), 0);
  EXPECT_EQ(n.starts, 3);
  EXPECT_EQ(n.sleeps_5s, 2);
  EXPECT_EQ(n.stops, 2);  // the failed network, then the restarted one at the end
}

TEST(RunSupervise, StopFlagDuringRetryLeavesNothingRunning) {
  FakeNet n;
  n.fail_after_polls = 1;
  n.start_results = {false, false, false, false};
  n.stop_after_sleeps = 3;  // 200 ms, 5 s, 5 s
  auto h = n.hooks();
  EXPECT_EQ(run_supervise(h, n.stop), 0);
  EXPECT_EQ(n.stops, 1);  // only the failed one
  EXPECT_EQ(n.starts, 2);
}

}  // namespace
}  // namespace tovmira
