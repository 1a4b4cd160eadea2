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
    std::string error;
  } cases[] = {
      {with({}),
       "missing setting secret: make a secret with `tovmira gen-secret` and save it with `tovmira set secret=<it>`, or "
       "join a network with `tovmira join <code>`"},
      {with({{"topic", ""}}),
       "missing settings secret, topic: make a secret with `tovmira gen-secret` and save it with `tovmira set "
       "secret=<it>`, then `tovmira set topic=<value>`, or join a network with `tovmira join <code>`"},
      {with({{"secret", "s"}, {"topic", ""}}),
       "missing setting topic: save it with `tovmira set topic=<value>`, or join a network with `tovmira join <code>`"},
      {with({{"secret", "s"}, {"mqtt", " "}, {"topic", ""}}),
       "missing settings topic, mqtt: save them with `tovmira set topic=<value>` and `tovmira set mqtt=<value>`, or join "
       "a network with `tovmira join <code>`"},
      {with({{"secret", "s"}, {"subnet", "8.8.0.0/16"}}),
       "invalid subnet '8.8.0.0/16': not a private range: use one inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 "
       "(example subnet=10.77.0.0/16)"},
      {with({{"secret", "s"}, {"subnet", "10.77.0.0/31"}}), "invalid subnet '10.77.0.0/31': the prefix "
          "after the '/' must be 8..30 (example subnet=10.77.0.0/16)"},
      {with({{"secret", "s"}, {"subnet", "bad"}, {"topic", "a+b"}}),
       "invalid subnet 'bad': expected a network address and a prefix, a.b.c.d/N (example subnet=10.77.0.0/16)"},
      {with({{"secret", "s"}, {"topic", "games/#"}}),
       "invalid topic 'games/#': use letters, digits, - _ . and / (no + or #, no empty level) (example "
           "topic=tovmiravpnmesh)"},
      {with({{"secret", "s"}, {"topic", "a//b"}}), "invalid topic 'a//b': use letters, digits, - _ . and / "
          "(no + or #, no empty level) (example topic=tovmiravpnmesh)"},
      {with({{"secret", "s"}, {"topic", "///"}}), "invalid topic '///': use letters, digits, - _ . and / "
          "(no + or #, no empty level) (example topic=tovmiravpnmesh)"},
  };
  for (auto& c : cases) {
    auto r = read_settings(c.cfg);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Settings, SingleValueChecks) {
  EXPECT_EQ(check_setting("subnet", "10.0.0.0/33"), "invalid subnet '10.0.0.0/33': the prefix after the '/' "
      "must be 8..30 (example subnet=10.77.0.0/16)");
  EXPECT_FALSE(check_setting("subnet", "192.168.5.0/24"));
  EXPECT_EQ(check_setting("topic", "x+y"), "invalid topic 'x+y': use letters, digits, - _ . and / (no + or "
      "#, no empty level) (example topic=tovmiravpnmesh)");
  EXPECT_FALSE(check_setting("topic", "/lan/party/"));
  EXPECT_TRUE(check_setting("mtu", "anything"));
  EXPECT_FALSE(check_setting("unknown", "x"));
}

TEST(Settings, CheckSettingTable) {
  struct Case {
    const char* key;
    std::string value;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"port", "0", nullptr},
      {"port", "65535", nullptr},
      {"port", "abc", "invalid port 'abc': a UDP port 0..65535 (0 = any) (example port=0)"},
      {"port", "65536", "invalid port '65536': a UDP port 0..65535 (0 = any) (example port=0)"},
      {"port", "", "invalid port '': a UDP port 0..65535 (0 = any) (example port=0)"},
      {"mtu", "576", nullptr},
      {"mtu", " 9000 ", nullptr},
      {"mtu", "99999", "invalid mtu '99999': a number 576..9000 (example mtu=1400)"},
      {"mtu", "575", "invalid mtu '575': a number 576..9000 (example mtu=1400)"},
      {"subnet", "10.0.0.0/8", nullptr},
      {"subnet", "172.31.0.0/16", nullptr},
      {"subnet", "192.168.7.0/24", nullptr},
      {"subnet", "10.0.0.0/33", "invalid subnet '10.0.0.0/33': the prefix after the '/' must be 8..30 "
          "(example subnet=10.77.0.0/16)"},
      {"subnet", "8.8.0.0/16",
       "invalid subnet '8.8.0.0/16': not a private range: use one inside 10.0.0.0/8, 172.16.0.0/12 or "
       "192.168.0.0/16 (example subnet=10.77.0.0/16)"},
      {"subnet", "172.32.0.0/16",
       "invalid subnet '172.32.0.0/16': not a private range: use one inside 10.0.0.0/8, 172.16.0.0/12 or "
       "192.168.0.0/16 (example subnet=10.77.0.0/16)"},
      {"subnet", "172.16.0.0/8",  // the /8 reaches beyond 172.16/12
       "invalid subnet '172.16.0.0/8': not a private range: use one inside 10.0.0.0/8, 172.16.0.0/12 or "
       "192.168.0.0/16 (example subnet=10.77.0.0/16)"},
      {"ip", "", nullptr},
      {"ip", "10.77.3.4", nullptr},
      {"ip", "banana", "invalid ip 'banana': not an IPv4 address (empty = derived from the device) (example ip=10.77.0.20)"},
      {"ip", "1.2.3.4",
       "invalid ip '1.2.3.4': not a private address: use one inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 "
       "(example ip=10.77.0.20)"},
      {"mqtt", "broker.example.net", nullptr},
      {"mqtt", "nohostport", nullptr},
      {"mqtt", "10.0.0.1:1883", nullptr},
      {"mqtt", "[fd00::1]:1883", nullptr},
      {"mqtt", "broker:99999", "invalid mqtt 'broker:99999': the port must be a number 1..65535 (example "
                               "mqtt=broker.example.net:8883)"},
      {"mqtt", "broker:0", "invalid mqtt 'broker:0': the port must be a number 1..65535 (example "
                           "mqtt=broker.example.net:8883)"},
      {"mqtt", "my broker:1883", "invalid mqtt 'my broker:1883': a host name holds only letters, digits, - _ and . "
                                 "(example mqtt=broker.example.net:8883)"},
      {"pair_mqtt", ":8883", "invalid pair_mqtt ':8883': the host is missing (example "
                             "pair_mqtt=broker.example.net:8883)"},
      {"stun", "off", nullptr},
      {"stun", "stun.example.net:x", "invalid stun 'stun.example.net:x': the port must be a number 1..65535 "
                                     "(example stun=stun.example.net:3478)"},
      {"turn", "no", nullptr},
      {"turn", "false", nullptr},
      {"turn", "relay.example.net:3478", nullptr},
      {"turn", "relay:", "invalid turn 'relay:': the port must be a number 1..65535 (example "
                         "turn=turn.example.net:3478)"},
      {"nat_check", "Off", nullptr},
      {"nat_check", "a.example:3478, b.example:19302", nullptr},
      {"nat_check", "a.example:3478,b.example:70000",
       "invalid nat_check 'a.example:3478,b.example:70000': b.example:70000: the port must be a number 1..65535 "
       "(example nat_check=stun1.example.net:3478,stun2.example.net:3478)"},
      {"mqtt_tls", "maybe", "invalid mqtt_tls 'maybe': use true or false (also yes/no, on/off, 1/0) (example "
                            "mqtt_tls=true)"},
      {"mqtt_tls", "FALSE", nullptr},
      {"autoconnect", "on", nullptr},
      {"port_mapping", "0", nullptr},
      {"games_broadcast", "", "invalid games_broadcast '': use true or false (also yes/no, on/off, 1/0) (example "
                              "games_broadcast=true)"},
      {"voice", "loud", "invalid voice 'loud': use auto or off (example voice=auto)"},
      {"voice", "OFF", nullptr},
      {"voice_port", "0", "invalid voice_port '0': a TCP port 1..65535 (example voice_port=64738)"},
      {"voice_port", "64738", nullptr},
      {"topic", "x+y", "invalid topic 'x+y': use letters, digits, - _ . and / (no + or #, no empty level) "
          "(example topic=tovmiravpnmesh)"},
      {"name", "Ann's PC!", nullptr},  // cleaned, not refused
      {"mqtt_user", "\xff", "invalid mqtt_user: the value is not valid UTF-8 text"},
      {"name", "caf\xe9", "invalid name: the value is not valid UTF-8 text"},
      {"secret", "caf\xc3\xa9", nullptr},
  };
  for (const auto& c : cases) {
    auto got = check_setting(c.key, c.value);
    if (c.refusal == nullptr)
      EXPECT_FALSE(got) << c.key << "=" << c.value << ": " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("accepted"), c.refusal) << c.key << "=" << c.value;
  }
}

TEST(Settings, RequiredValuesTopicsAndSubnets) {
  const std::string topic_why = "use letters, digits, - _ . and / (no + or #, no empty level)";
  struct Case {
    const char* key;
    std::string value;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"secret", "", "invalid secret '': required: every device of the network needs the same one (`tovmira "
                     "gen-secret` makes one) (example secret=6170358)"},
      {"secret", " x ", ""},
      {"topic", "", "invalid topic '': required: the devices of one network meet under it (example "
                    "topic=tovmiravpnmesh)"},
      {"topic", "x y", "invalid topic 'x y': " + topic_why + " (example topic=tovmiravpnmesh)"},
      {"topic", "a\tb", "invalid topic 'a\tb': " + topic_why + " (example topic=tovmiravpnmesh)"},
      {"topic", "lan:party", "invalid topic 'lan:party': " + topic_why + " (example topic=tovmiravpnmesh)"},
      {"topic", "/lan-party/2027_a.b/", ""},
      {"topic", "\xd0\xb8\xd0\xb3\xd1\x80\xd0\xb0", ""},  // letters of any script
      {"pair_topic", "", "invalid pair_topic '': required: short codes are exchanged under it (example "
                         "pair_topic=tovmiravpnmesh/pair)"},
      {"pair_topic", "a+", "invalid pair_topic 'a+': " + topic_why + " (example pair_topic=tovmiravpnmesh/pair)"},
      {"pair_topic", "#", "invalid pair_topic '#': " + topic_why + " (example pair_topic=tovmiravpnmesh/pair)"},
      {"pair_topic", "x//pair", "invalid pair_topic 'x//pair': " + topic_why +
                                    " (example pair_topic=tovmiravpnmesh/pair)"},
      {"pair_topic", "own/pair/", ""},
      {"subnet", "10.77.0.1/16", "invalid subnet '10.77.0.1/16': host bits set: the network of this address is "
                                 "10.77.0.0/16 (example subnet=10.77.0.0/16)"},
      {"subnet", "10.0.0.0/7", "invalid subnet '10.0.0.0/7': the prefix after the '/' must be 8..30 (example "
                               "subnet=10.77.0.0/16)"},
      {"subnet", "10.0.0.0/x", "invalid subnet '10.0.0.0/x': the prefix after the '/' must be 8..30 (example "
                               "subnet=10.77.0.0/16)"},
      {"subnet", "10.77.0.0", "invalid subnet '10.77.0.0': expected a network address and a prefix, a.b.c.d/N "
                              "(example subnet=10.77.0.0/16)"},
      {"subnet", "10.77.0.256/16", "invalid subnet '10.77.0.256/16': not an IPv4 network address before the '/' "
                                   "(example subnet=10.77.0.0/16)"},
      {"subnet", "10.0.0.0/30", ""},
      {"subnet", "192.168.77.0/24", ""},
  };
  for (const auto& c : cases) {
    auto got = check_setting(c.key, c.value);
    if (c.refusal.empty())
      EXPECT_FALSE(got) << c.key << "=" << c.value << ": " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("accepted"), c.refusal) << c.key << "=" << c.value;
  }
  // A stored subnet with host bits set still starts, on its network, and says so.
  const Config stored = with({{"secret", "s"}, {"subnet", "10.77.0.1/16"}});
  auto s = read_settings(stored);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(to_string(s->subnet->network), "10.77.0.0");
  EXPECT_EQ(replaced_settings(stored, *s),
            std::vector<std::string>{"config: subnet='10.77.0.1/16' has host bits set; using 10.77.0.0/16"});
  EXPECT_EQ(read_settings(with({{"secret", "s"}, {"topic", "x y"}})).error(),
            "invalid topic 'x y': " + topic_why + " (example topic=tovmiravpnmesh)");
}

TEST(Settings, IpInsideItsSubnet) {
  const Config cfg = with({{"subnet", "10.77.0.0/16"}});
  EXPECT_FALSE(check_setting("ip", "10.77.200.1", cfg));
  EXPECT_EQ(check_setting("ip", "10.78.0.5", cfg),
            "invalid ip '10.78.0.5': outside the subnet 10.77.0.0/16 (empty = derived) (example ip=10.77.0.20)");
  EXPECT_EQ(check_setting("ip", "10.77.0.0", cfg),
            "invalid ip '10.77.0.0': the network or broadcast address of 10.77.0.0/16 (example ip=10.77.0.20)");
  EXPECT_EQ(check_setting("ip", "10.77.255.255", cfg),
            "invalid ip '10.77.255.255': the network or broadcast address of 10.77.0.0/16 (example ip=10.77.0.20)");
  // A new subnet judges the address that stays; values left alone are not judged again.
  const Config before = with({{"ip", "10.77.0.9"}, {"port", "abc"}});
  Config after = before;
  after["subnet"] = "192.168.4.0/24";
  EXPECT_EQ(check_changed_settings(before, after),
            "invalid ip '10.77.0.9': outside the subnet 192.168.4.0/24 (empty = derived) (example ip=192.168.4.20)");
  after["ip"] = "";
  EXPECT_FALSE(check_changed_settings(before, after));
}

TEST(Settings, StoredValuesReplacedAtStartAreNamed) {
  const Config cfg = with({{"secret", "s"},
                           {"port", "abc"},
                           {"mtu", "99999"},
                           {"mqtt_tls", "maybe"},
                           {"ip", "10.99.0.1"},
                           {"voice", "loud"}});
  auto s = read_settings(cfg);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->port, 0);
  EXPECT_EQ(s->mtu, 9000u);
  EXPECT_FALSE(s->ip);  // outside the subnet: the derived address is used
  const std::vector<std::string> want = {
      "config: port='abc' is not valid; using 0",
      "config: mtu='99999' is not valid; using 9000",
      "config: voice='loud' is not valid; using auto",
      "config: mqtt_tls='maybe' is not valid; using false",
      "config: invalid ip '10.99.0.1': outside the subnet 10.77.0.0/16 (empty = derived) (example ip=10.77.0.20); "
      "using the derived address",
  };
  EXPECT_EQ(replaced_settings(cfg, settings_of(cfg)), want);
  EXPECT_TRUE(replaced_settings(with({{"secret", "s"}}), settings_of(with({{"secret", "s"}}))).empty());
}

TEST(Settings, CleanedNameIsReported) {
  EXPECT_EQ(setting_note("name", "Ann's PC!"), "name saved as 'Anns PC' (up to 24 letters, digits, space, - _ .)");
  EXPECT_FALSE(setting_note("name", "Box-1"));
  EXPECT_FALSE(setting_note("mtu", "x"));
}

}  // namespace
}  // namespace tovmira
