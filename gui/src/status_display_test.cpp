#include "status_display.hpp"

#include <gtest/gtest.h>

#include "platform/system_words.hpp"
#include "tray_test_support.hpp"

namespace tovmira {
namespace {

using testing::TrayRig;

TEST(StatusText, Latency) {
  struct Case {
    const char* rtt;
    const char* path;
    const char* want;
  } cases[] = {{"0", "direct", "<1 ms"},  {"7", "direct", "7 ms"},      {"12", "direct", "10 ms"},
               {"13", "direct", "15 ms"}, {"97", "direct", "95 ms"},    {"98", "direct", "100 ms"},
               {"104", "lan", "100 ms"},  {"105", "relay", "110 ms"},   {"1235", "direct", "1240 ms"},
               {"+25", "direct", "25 ms"}, {"-5", "direct", "<1 ms"},   {"abc", "direct", "<1 ms"},
               {"+", "direct", "<1 ms"},  {"", "direct", "<1 ms"},     {"4294967296", "direct", "<1 ms"},
               {"4294967295", "direct", "4294967300 ms"},               {"50", "connecting", "…"}};
  for (const auto& c : cases) EXPECT_EQ(latency_text(c.rtt, c.path), c.want) << c.rtt;
}

TEST(StatusText, BadgesShortIdsEllipsis) {
  EXPECT_EQ(platform_badge("linux/x86_64"), " 🐧");
  EXPECT_EQ(platform_badge("linux/armv7l"), " 🍓");
  EXPECT_EQ(platform_badge("linux/aarch64"), " 🍓");
  EXPECT_EQ(platform_badge("windows/x86_64"), " ⊞");
  EXPECT_EQ(platform_badge("Linux/x86_64"), "");
  EXPECT_EQ(platform_badge(""), "");
  EXPECT_EQ(short_id("abcdefghijklmnopqr"), "abcdefghijklmnopqr");
  EXPECT_EQ(short_id("abcdefghijklmnopqrs"), "abcdefghi…lmnopqrs");
  // Counted in scalar values, not bytes.
  EXPECT_EQ(short_id("ééééééééééééééééééé"), "ééééééééé…éééééééé");
  const std::string sixty(60, 'x');
  EXPECT_EQ(ellipsize(sixty), sixty);
  EXPECT_EQ(ellipsize(sixty + "y"), std::string(57, 'x') + "…");
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "ü";
  std::string cut;
  for (int i = 0; i < 57; ++i) cut += "ü";
  EXPECT_EQ(ellipsize(wide), cut + "…");
}

TEST(StatusText, VoiceAddressFields) {
  for (const char* ok : {"10.0.0.1", "255.255.255.255", "0.0.0.0"}) EXPECT_TRUE(is_dotted_ipv4(ok)) << ok;
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "10.0.0.1.2", "a.b.c.d", "10.0.0.1:5", "-x", "10.0.0.01 "})
    EXPECT_FALSE(is_dotted_ipv4(bad)) << bad;
  for (const char* ok : {"1", "64738", "65535"}) EXPECT_TRUE(is_voice_port(ok)) << ok;
  for (const char* bad : {"", "0", "65536", "+5", "64738/x", "1 "}) EXPECT_FALSE(is_voice_port(bad)) << bad;
}

const char* THREE_PEERS =
    "Bob\t10.1.0.3\t23\tdirect\t0.1.30\t\t\twindows/x86_64\t64739\n"
    "carol-the-very-long-name\t10.1.0.4\t0\trelay\t0.1.30\t\t\tlinux/aarch64\t\n"
    "dave\t\t\tconnecting\t\n";

TEST(StatusDisplay, ConnectedWithThreePeers) {
  TrayRig rig;
  rig.status(std::string("version=0.1.30\nautoconnect=1\nstate=connected\nip=10.1.0.2\nname=Ana\nerror="),
             std::string(THREE_PEERS));
  const GuiState& g = rig.g;
  EXPECT_EQ(g.status_text, "● Connected — 10.1.0.2");
  EXPECT_EQ(rig.shell.icons, std::vector<IconState>{IconState::on});
  EXPECT_EQ(rig.shell.tooltip, "Tovmira VPN Rera\n● Connected — 10.1.0.2 • 3 device(s)");
  EXPECT_EQ(g.menu.model.describe(),
            "0\t● Connected — 10.1.0.2\t0\t-\n"
            "0\tDisconnect\t1\t-\n"
            "0\tDevices (3)>\t1\t-\n"
            "1\t⇄ ⊞ Bob   25 ms direct>\t1\t-\n"
            "2\tName: Bob\t0\t-\n"
            "2\tCopy IP 10.1.0.3\t1\t-\n"
            "2\tVersion 0.1.30 · windows/x86_64\t0\t-\n"
            "1\t⤳ 🍓 carol-the…ong-name   <1 ms relay>\t1\t-\n"
            "2\tName: carol-the-very-long-name\t0\t-\n"
            "2\tCopy IP 10.1.0.4\t1\t-\n"
            "2\tVersion 0.1.30 · linux/aarch64\t0\t-\n"
            "1\t… dave   … connecting>\t1\t-\n"
            "2\tName: dave\t0\t-\n"
            "2\tNo virtual IP yet\t0\t-\n"
            "2\tOlder version (no details)\t0\t-\n"
            "1\t(open a device for its details and to copy its IP)\t0\t-\n"
            "0\tVoice chat (Mumble)>\t1\t-\n"
            "1\t⊞ Bob (port 64739)\t1\t-\n"
            "1\tInstall Mumble…\t1\t-\n" +
                std::string(testing::MENU_BELOW_VOICE));
  EXPECT_EQ(g.last_status.name, "Ana");
}

TEST(StatusDisplay, StatesAndTheirTexts) {
  struct Case {
    TrayResult reply;
    std::string line;  // empty: the long error, cut
    IconState icon;
    const char* connect;
    bool logs_enabled;
    const char* placeholder;
  } cases[] = {
      {std::unexpected(std::string("service not running")), "⚠ service not running", IconState::off,
       "Start service", false, "Not connected"},
      {std::unexpected(token_unreadable_text()), "⚠ " + token_unreadable_text(), IconState::off, "Connect", false, "Not connected"},
      {std::string("state=stopped\nerror="), "○ Disconnected", IconState::off, "Connect", true, "Not connected"},
      {std::string("state=stopped\nerror=adapter busy"), "○ adapter busy", IconState::off, "Connect", true,
       "Not connected"},
      {std::string("state=starting"), "○ Disconnected", IconState::off, "Connect", true, "Not connected"},
      {std::string("state=connecting\nerror=MQTT broker: refused"), "◌ MQTT broker: refused", IconState::busy,
       "Disconnect", true, "No devices yet"},
      {std::string("state=connecting\nerror="), "◌ Connecting…", IconState::busy, "Disconnect", true,
       "No devices yet"},
      {std::string("state=connecting\nerror=" + std::string(70, 'e')), "", IconState::busy, "Disconnect", true,
       "No devices yet"},
  };
  for (const auto& c : cases) {
    TrayRig rig;
    rig.status(c.reply);
    const GuiState& g = rig.g;
    if (!c.line.empty()) {
      EXPECT_EQ(g.status_text, c.line);
    } else {
      EXPECT_EQ(g.status_text, "◌ " + std::string(57, 'e') + "…");
    }
    EXPECT_EQ(rig.shell.icons, std::vector<IconState>{c.icon}) << g.status_text;
    EXPECT_EQ(g.menu.model.at(g.menu.connect_item).text, c.connect) << g.status_text;
    EXPECT_EQ(g.menu.model.at(g.menu.logs_item).enabled, c.logs_enabled);
    EXPECT_EQ(g.menu.model.at(g.menu.open_data_item).enabled, c.logs_enabled);
    EXPECT_FALSE(g.menu.model.at(g.menu.copy_ip_item).enabled);
    EXPECT_EQ(g.menu.model.at(g.menu.devices_placeholder).text, c.placeholder);
    EXPECT_EQ(rig.shell.tooltip, "Tovmira VPN Rera\n" + g.status_text);
  }
}

TEST(StatusDisplay, IconRedrawnOnlyOnChange) {
  TrayRig rig;
  rig.status(std::string("state=stopped"));
  rig.status(std::string("state=stopped\nerror=x"));
  rig.status(std::string("state=connecting"));
  rig.status(std::string("state=connecting"));
  rig.status(std::string("state=connected\nip=10.0.0.2"));
  EXPECT_EQ(rig.shell.icons, (std::vector<IconState>{IconState::off, IconState::busy, IconState::on}));
}

TEST(StatusDisplay, EntriesPersistMoveAndGo) {
  TrayRig rig;
  rig.status(std::string("state=connected\nip=10.1.0.2"),
             std::string("a\t10.1.0.3\t1\tdirect\nb\t10.1.0.4\t1\tdirect\nc\t\t1\tdirect\n"));
  ASSERT_EQ(rig.g.devices.size(), 3u);
  const MenuId b_menu = rig.g.devices[1].submenu;
  // c gets an address (new key, appended; the old entry goes); a leaves.
  rig.status(std::string("state=connected\nip=10.1.0.2"),
             std::string("b\t10.1.0.4\t40\tdirect\nc\t10.1.0.5\t1\trelay\n"));
  ASSERT_EQ(rig.g.devices.size(), 2u);
  EXPECT_EQ(rig.g.devices[0].submenu, b_menu);
  EXPECT_EQ(rig.g.devices[0].label, "⇄ b   40 ms direct");
  EXPECT_EQ(rig.g.devices[1].key, "10.1.0.5");
  EXPECT_EQ(rig.g.copy_ip_targets.size(), 2u);
  // Everyone leaves: the placeholder comes back in place of the hint.
  rig.status(std::string("state=connected\nip=10.1.0.2"), std::string());
  EXPECT_TRUE(rig.g.devices.empty());
  EXPECT_TRUE(rig.g.copy_ip_targets.empty());
  const auto& kids = rig.g.menu.model.children(rig.g.menu.devices_menu);
  EXPECT_EQ(kids, std::vector<MenuId>{rig.g.menu.devices_placeholder});
  EXPECT_EQ(rig.g.menu.model.at(rig.g.menu.devices_placeholder).text, "No devices yet");
}

TEST(StatusDisplay, MissingFieldsAndTicks) {
  TrayRig rig;
  rig.status(std::string("state=connected\nip=10.1.0.2\nname=Ana\nautoconnect=1"));
  EXPECT_TRUE(rig.g.menu.model.at(rig.g.menu.copy_ip_item).enabled);
  EXPECT_TRUE(rig.g.menu.model.at(rig.g.menu.autostart_item).ticked);
  rig.status(std::string("state=connected\nautoconnect=true"));  // only "1" ticks
  EXPECT_EQ(rig.g.last_status.name, "Ana");
  EXPECT_EQ(rig.g.last_status.ip, "");
  EXPECT_FALSE(rig.g.menu.model.at(rig.g.menu.copy_ip_item).enabled);
  EXPECT_FALSE(rig.g.menu.model.at(rig.g.menu.autostart_item).ticked);
  // A failed request keeps the name and empties the submenus.
  rig.status(std::string("state=connected\nip=10.1.0.2"), std::string("p\t10.1.0.9\t1\tdirect\t\t\t\t\t5000"));
  EXPECT_EQ(rig.g.voice_items.size(), 1u);
  rig.status(std::unexpected(std::string("timed out")), std::nullopt);
  EXPECT_EQ(rig.g.last_status.name, "Ana");
  EXPECT_TRUE(rig.g.voice_items.empty());
  EXPECT_TRUE(rig.g.devices.empty());
}

TEST(StatusDisplay, VoiceEntriesSkipUnfitLines) {
  TrayRig rig;
  rig.shell.mumble = "/usr/bin/mumble";
  rig.status(std::string("state=connected\nip=10.1.0.2"),
             std::string("a\t10.1.0.3\t1\tdirect\t\t\t\t\t64738\n"          // default port: no port part
                         "b\t10.1.0.4\t1\tconnecting\t\t\t\t\t5000\n"       // connecting: skipped
                         "c\t10.1.0.5\t1\tdirect\t\t\t\t\n"                 // eight columns: skipped
                         "d\t-x\t1\tdirect\t\t\t\t\t5000\n"                 // not an address: skipped
                         "e\t10.1.0.6\t1\tdirect\t\t\t\t\t5000 --x\n"       // not a port: skipped
                         "f\t10.1.0.7\t1\tdirect\t\t\t\tlinux/x86_64\t7\n"));
  ASSERT_EQ(rig.g.voice_items.size(), 2u);
  EXPECT_EQ(rig.g.voice_items[0].label, " a");
  EXPECT_EQ(rig.g.voice_items[1].label, "🐧 f (port 7)");
  EXPECT_FALSE(rig.g.install_item_shown);
  EXPECT_FALSE(rig.g.voice_placeholder_shown);
}

TEST(StatusDisplay, MumbleLookupRefreshedAfterThirtySeconds) {
  TrayRig rig;
  rig.status(std::string("state=stopped"));
  EXPECT_EQ(rig.shell.mumble_lookups, 1);
  rig.advance(30.0);
  rig.status(std::string("state=stopped"));
  EXPECT_EQ(rig.shell.mumble_lookups, 1);
  rig.advance(0.1);
  rig.shell.mumble = "/usr/bin/mumble";
  rig.status(std::string("state=stopped"));
  EXPECT_EQ(rig.shell.mumble_lookups, 2);
  EXPECT_FALSE(rig.g.install_item_shown);
}

}  // namespace
}  // namespace tovmira
