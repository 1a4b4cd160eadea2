#include "settings_form.hpp"

#include <gtest/gtest.h>

#include "foundations/settings.hpp"

namespace tovmira {
namespace {

TEST(GetcfgFill, Parse) {
  auto m = parse_getcfg_reply("secret=a=b==\r\ntopic=one\nno equals here\n=empty key\ntopic=two\r\nmtu=\n\nname= x ");
  EXPECT_EQ(m["secret"], "a=b==");
  EXPECT_EQ(m["topic"], "two");
  EXPECT_EQ(m["mtu"], "");
  EXPECT_EQ(m["name"], " x ");
  EXPECT_EQ(m[""], "empty key");
  EXPECT_EQ(m.count("no equals here"), 0u);
}

TEST(GetcfgFill, ValuesAndChecks) {
  auto v = settings_values_from(parse_getcfg_reply("mqtt_tls=TRUE\nmqtt_verify=Yes\ngames_broadcast=0\nsecret=s\n"));
  ASSERT_EQ(v.size(), 23u);
  auto row = [&](std::string_view key) -> const FormValue& {
    for (const auto& r : v)
      if (r.spec->key == key) return r;
    throw std::runtime_error("no row");
  };
  EXPECT_TRUE(row("mqtt_tls").ticked);
  EXPECT_TRUE(row("mqtt_verify").ticked);
  EXPECT_FALSE(row("games_broadcast").ticked);
  EXPECT_FALSE(row("port_mapping").ticked);  // missing
  EXPECT_EQ(row("secret").text, "s");
  EXPECT_EQ(row("topic").text, "");  // missing
}

std::vector<FormValue> form(std::string name) {
  auto v = settings_values_from(parse_getcfg_reply("mqtt_tls=TRUE\nsecret=s3\n"));
  for (auto& r : v)
    if (r.spec->key == "name") r.text = std::move(name);
  return v;
}

TEST(CollectSettings, TwentyThreeLinesInTableOrder) {
  auto c = collect_settings_values(form("Box"));
  EXPECT_EQ(c.refusal, "");
  EXPECT_EQ(c.text,
            "secret=s3\ntopic=\nmqtt=\nmqtt_user=\nmqtt_pass=\nmqtt_tls=true\nmqtt_verify=false\nstun=\nstun_user=\n"
            "stun_pass=\nturn=\nport=\nport_mapping=false\nmtu=\nsubnet=\nip=\nname=Box\ngames_broadcast=false\n"
            "pair_mqtt=\npair_topic=\npair_mqtt_tls=false\npair_mqtt_user=\npair_mqtt_pass=\n");
  EXPECT_FALSE(c.note);
  EXPECT_FALSE(c.name_field);
}

TEST(CollectSettings, DeviceNameNotes) {
  auto c = collect_settings_values(form("  Ann   Lee!! "));
  EXPECT_NE(c.text.find("\nname=Ann Lee\n"), std::string::npos);
  EXPECT_EQ(c.name_field, "Ann Lee");
  EXPECT_EQ(c.note, "The device name was saved as “Ann Lee”.");
  c = collect_settings_values(form("!!!"));
  EXPECT_NE(c.text.find("\nname=\n"), std::string::npos);
  EXPECT_EQ(c.name_field, "");
  EXPECT_EQ(c.note, "The device name had no usable characters: this computer's name is used instead.");
  c = collect_settings_values(form("Ann Lee"));
  EXPECT_FALSE(c.note);
}

TEST(CollectSettings, ALineBreakRefusesTheWholeForm) {
  auto v = form("Box");
  for (auto& r : v)
    if (r.spec->key == "mqtt_pass") r.text = "pw\nmqtt=evil:1";
  auto c = collect_settings_values(v);
  EXPECT_EQ(c.refusal, "“MQTT password” cannot contain a line break");
  EXPECT_EQ(c.text, "");
  for (auto& r : v)
    if (r.spec->key == "mqtt_pass") r.text = "pw\r";
  EXPECT_EQ(collect_settings_values(v).refusal, "“MQTT password” cannot contain a line break");
}

TEST(CollectSettings, ValuesTheCoreWouldRefuse) {
  const std::pair<std::string, std::string> cases[] = {
      {"subnet", "10.77.0.0/40"},
      {"subnet", "8.8.0.0/16"},
      {"topic", "a/+/b"},
      {"mtu", "99999"},
      {"mqtt", "broker:99999"},
  };
  for (const auto& [key, value] : cases) {
    auto v = form("Box");
    for (auto& r : v)
      if (r.spec->key == key) r.text = value;
    auto c = collect_settings_values(v);
    EXPECT_EQ(c.refusal, check_setting(key, value).value_or("?")) << key;
    EXPECT_EQ(c.text, "");
  }
  auto v = form("Box");
  for (auto& r : v)
    if (r.spec->key == "subnet") r.text = "10.78.0.0/16";
  EXPECT_EQ(collect_settings_values(v).refusal, "");
  for (auto& r : v)
    if (r.spec->key == "ip") r.text = "10.77.0.5";  // the old subnet's
  EXPECT_EQ(collect_settings_values(v).refusal,
            "invalid ip '10.77.0.5': outside the subnet 10.78.0.0/16 (empty = derived) (example ip=10.78.0.20)");
}

TEST(SettingsWindowHeight, FollowsTheWorkArea) {
  EXPECT_EQ(settings_window_height(0), 926);
  EXPECT_EQ(settings_window_height(-5), 926);
  EXPECT_EQ(settings_window_height(700), 640);
  EXPECT_EQ(settings_window_height(1200), 926);
  EXPECT_EQ(settings_window_height(100), 320);
}

}  // namespace
}  // namespace tovmira
