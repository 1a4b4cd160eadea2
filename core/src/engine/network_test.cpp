#include "engine/network.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/server_lookup.hpp"
#include "fakes/fake_network_host.hpp"
#include "fakes/log_watch.hpp"
#include "platform/env.hpp"

namespace tovmira {
namespace {

TEST(NetworkSettings, Subnet) {
  auto s = parse_subnet(" 10.77.5.9/16 ");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_string(s->network), "10.77.0.0");
  EXPECT_EQ(s->prefix, 16);
  auto plus = parse_subnet("192.168.7.1/+30");
  ASSERT_TRUE(plus);
  EXPECT_EQ(to_string(plus->network), "192.168.7.0");
  for (const char* bad : {"10.77.0.0/31", "10.77.0.0/7", "10.77.0.0", "10.77.0.0/", "10.77.0/16", "x/16",
                          "10.77.0.0/16x", ""})
    EXPECT_FALSE(parse_subnet(bad)) << bad;
}

TEST(NetworkSettings, MtuAndPort) {
  struct {
    const char* text;
    uint32_t mtu;
  } mtus[] = {{"100", 576}, {"20000", 9000}, {"1300", 1300}, {"", 1400}, {"abc", 1400},
              {"99999999999999999999999", 9000}, {"-5", 1400}};
  for (auto& c : mtus) EXPECT_EQ(parse_mtu(c.text), c.mtu) << c.text;
  EXPECT_EQ(parse_udp_port("5000"), 5000);
  EXPECT_EQ(parse_udp_port("+5000"), 5000);
  EXPECT_EQ(parse_udp_port("70000"), 0);
  EXPECT_EQ(parse_udp_port("x"), 0);
  EXPECT_EQ(parse_udp_port(""), 0);
}

TEST(NetworkSettings, TurnServerChoice) {
  EXPECT_EQ(turn_server_name("", "", "127.0.0.1"), "");
  EXPECT_EQ(turn_server_name("", "alice", "127.0.0.1"), "127.0.0.1");
  for (const char* off : {"no", "off", "false"}) EXPECT_EQ(turn_server_name(off, "alice", "127.0.0.1"), "") << off;
  EXPECT_EQ(turn_server_name("Off", "", "127.0.0.1"), "Off");  // a name, looked up like any other
  EXPECT_EQ(literal_endpoint("127.0.0.2", 3478), (Endpoint{*parse_ipv4("127.0.0.2"), 3478}));
  EXPECT_FALSE(literal_endpoint("turn.example", 3478));
  EXPECT_TRUE(setting_is_off("OFF"));
  EXPECT_FALSE(setting_is_off("of"));
}

// node.id and friends go to a folder of the test's own.
class NetworkStart : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tvm-start-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    set_env("TOVMIRA_DIR", dir_.string());
  }
  void TearDown() override {
    unset_env("TOVMIRA_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

Config base_config() {
  Config cfg;
  cfg["secret"] = "s3cret";
  cfg["topic"] = "room";
  cfg["mqtt"] = "127.0.0.1:1";
  cfg["mqtt_tls"] = "false";
  cfg["stun"] = "";
  cfg["nat_check"] = "off";
  cfg["turn"] = "off";
  cfg["voice"] = "off";
  cfg["port"] = "0";
  return cfg;
}

TEST_F(NetworkStart, ErrorsBeforeAnythingRuns) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;
  } cases[] = {
      {"secret", "",
       "missing setting secret: make a secret with `tovmira gen-secret` and save it with `tovmira set secret=<it>`, "
       "or join a network with `tovmira join <code>`"},
      {"mqtt", "",
       "missing setting mqtt: save it with `tovmira set mqtt=<value>`, or join a network with `tovmira join "
       "<code>`"},
      {"subnet", "8.8.0.0/16",
       "invalid subnet '8.8.0.0/16': not a private range: use one inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 "
       "(example subnet=10.77.0.0/16)"},
      {"subnet", "10.0.0.0/31", "invalid subnet '10.0.0.0/31': the prefix after the '/' must be 8..30 "
          "(example subnet=10.77.0.0/16)"},
      {"topic", "a//b", "invalid topic 'a//b': use letters, digits, - _ . and / (no + or #, no empty level) "
          "(example topic=tovmiravpnmesh)"},
      {"topic", "/", "invalid topic '/': use letters, digits, - _ . and / (no + or #, no empty level) "
          "(example topic=tovmiravpnmesh)"},
      {"topic", "a#", "invalid topic 'a#': use letters, digits, - _ . and / (no + or #, no empty level) "
          "(example topic=tovmiravpnmesh)"},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<fakes::FakeNetworkHost>();
    Config cfg = base_config();
    cfg[c.key] = c.value;
    auto s = network_start_on(cfg, host);
    ASSERT_FALSE(s) << c.key;
    EXPECT_EQ(s.error(), c.error);
    EXPECT_TRUE(host->calls().empty()) << c.key;  // nothing touched the host
  }
}

TEST_F(NetworkStart, AdapterFailuresAreWrappedAndCloseTheAdapter) {
  auto host = std::make_shared<fakes::FakeNetworkHost>();
  host->open_error = "all TAP adapters are in use";
  auto s = network_start_on(base_config(), host);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "cannot open TAP adapter: all TAP adapters are in use");

  host = std::make_shared<fakes::FakeNetworkHost>();
  host->address_error = "netsh set address failed";
  s = network_start_on(base_config(), host);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "cannot set IP on fake0: netsh set address failed");
  EXPECT_EQ(host->open_adapters(), 0);
  auto calls = host->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "revert");  // leftovers first
}

TEST_F(NetworkStart, StartsAndStopsWithTheHostInOrder) {
  auto host = std::make_shared<fakes::FakeNetworkHost>();
  Config cfg = base_config();
  cfg["ip"] = "10.77.3.4";
  cfg["mtu"] = "20000";
  cfg["iface"] = "tv0";
  cfg["games_broadcast"] = "true";
  auto s = network_start_on(cfg, host);
  ASSERT_TRUE(s) << s.error();
  auto st = status_snapshot(*s->status);
  EXPECT_EQ(st.ip, parse_ipv4("10.77.3.4"));
  EXPECT_EQ(st.iface, "fake0");
  EXPECT_FALSE(st.stun_configured);
  EXPECT_FALSE(st.mqtt_connected);
  EXPECT_EQ(s->threads.size(), 4u);  // MQTT, TAP reader, UDP receiver, engine; voice is off
  auto t0 = std::chrono::steady_clock::now();
  network_stop(std::move(*s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(host->open_adapters(), 0);
  auto calls = host->calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0], "revert");
  EXPECT_EQ(calls[1], "open tv0");
  EXPECT_EQ(calls[2], "address 10.77.3.4/16");
  EXPECT_EQ(calls[3], "configure 10.77.0.0/16 mtu 9000 games true");
  EXPECT_EQ(calls[4], "revert");
}

TEST_F(NetworkStart, ARefusedRevertIsNotReportedAsDone) {
  auto host = std::make_shared<fakes::FakeNetworkHost>();
  auto s = network_start_on(base_config(), host);
  ASSERT_TRUE(s) << s.error();
  host->revert_error = "revert.state may be written by others";
  testing::LogWatch log;
  network_stop(std::move(*s));
  EXPECT_TRUE(log.has("stopped; system changes not reverted: revert.state may be written by others"));
  EXPECT_EQ(log.count_containing("system changes reverted"), 0u);
}

TEST_F(NetworkStart, StunOffMeansNoStunServer) {
  auto host = std::make_shared<fakes::FakeNetworkHost>();
  Config cfg = base_config();
  cfg["stun"] = "Off";
  auto s = network_start_on(cfg, host);
  ASSERT_TRUE(s) << s.error();
  auto st = status_snapshot(*s->status);
  EXPECT_FALSE(st.stun_configured);
  EXPECT_TRUE(st.stun_error.empty());
  network_stop(std::move(*s));
}

}  // namespace
}  // namespace tovmira
