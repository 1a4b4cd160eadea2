#include "foundations/settings.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

Config with(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Config cfg;
  for (auto& [k, v] : kv) cfg[k] = v;
  return cfg;
}

TEST(Settings, DefaultsReadAsTheirTypes) {
  Settings s = settings_of(with({{"secret", "s"}}));
  EXPECT_EQ(s.topic, "tovmiravpnmesh");
  EXPECT_EQ(s.mtu, 1400u);
  ASSERT_TRUE(s.subnet);
  EXPECT_EQ(to_string(s.subnet->network), "10.77.0.0");
  EXPECT_EQ(s.subnet->prefix, 16);
  EXPECT_TRUE(s.mqtt_tls);
  EXPECT_TRUE(s.games_broadcast);
  EXPECT_FALSE(s.autoconnect);
  EXPECT_FALSE(s.port_mapping);
  EXPECT_EQ(s.port, 0);
  EXPECT_FALSE(s.ip);
  EXPECT_TRUE(s.voice);
  EXPECT_EQ(s.voice_port, 64738);
  EXPECT_EQ(s.pair_topic, "tovmiravpnmesh/pair");
  EXPECT_TRUE(read_settings(with({{"secret", "s"}})));
}

TEST(Settings, TypedValues) {
  Settings s = settings_of(with({{"mtu", "1300"},
                                 {"port", "+5000"},
                                 {"ip", " 10.77.1.2 "},
                                 {"stun", "OFF"},
                                 {"nat_check", " off"},
                                 {"voice", "Off"},
                                 {"voice_port", "70000"},
                                 {"port_mapping", " YES "},
                                 {"mqtt_tls", "no"}}));
  EXPECT_EQ(s.mtu, 1300u);
  EXPECT_EQ(s.port, 5000);
  ASSERT_TRUE(s.ip);
  EXPECT_EQ(to_string(*s.ip), "10.77.1.2");
  EXPECT_EQ(s.stun, "");
  EXPECT_EQ(s.nat_check, " off");
  EXPECT_FALSE(s.voice);
  EXPECT_EQ(s.voice_port, 64738);
  EXPECT_TRUE(s.port_mapping);
  EXPECT_FALSE(s.mqtt_tls);
}

TEST(Settings, RefusalsInNetworkStartOrder) {
  struct {
    Config cfg;
    const char* error;
  } cases[] = {
      {with({}), "secret, topic and mqtt must be set"},
      {with({{"secret", "s"}, {"topic", ""}}), "secret, topic and mqtt must be set"},
      {with({{"secret", "s"}, {"mqtt", ""}}), "secret, topic and mqtt must be set"},
      {with({{"secret", "s"}, {"subnet", "10.77.0.0/31"}}), "invalid subnet (example 10.77.0.0/16)"},
      {with({{"secret", "s"}, {"subnet", "bad"}, {"topic", "a+b"}}), "invalid subnet (example 10.77.0.0/16)"},
      {with({{"secret", "s"}, {"topic", "games/#"}}),
       "invalid topic 'games/#': use letters, digits, - _ . and / (no + or #)"},
      {with({{"secret", "s"}, {"topic", "a//b"}}), "invalid topic 'a//b': use letters, digits, - _ . and / (no + or #)"},
      {with({{"secret", "s"}, {"topic", "///"}}), "invalid topic '///': use letters, digits, - _ . and / (no + or #)"},
  };
  for (auto& c : cases) {
    auto r = read_settings(c.cfg);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Settings, SingleValueChecks) {
  EXPECT_EQ(check_setting("subnet", "10.0.0.0/33"), "invalid subnet (example 10.77.0.0/16)");
  EXPECT_FALSE(check_setting("subnet", "192.168.5.0/24"));
  EXPECT_EQ(check_setting("topic", "x+y"), "invalid topic 'x+y': use letters, digits, - _ . and / (no + or #)");
  EXPECT_FALSE(check_setting("topic", "/lan/party/"));
  EXPECT_FALSE(check_setting("mtu", "anything"));
  EXPECT_FALSE(check_setting("unknown", "x"));
}

}  // namespace
}  // namespace tovmira
