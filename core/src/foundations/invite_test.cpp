#include "foundations/invite.hpp"

#include <gtest/gtest.h>

#include "foundations/encoding.hpp"

namespace tovmira {
namespace {

// Made outside this program (Python's hashlib and cryptography) from fixed salt and nonce.
constexpr std::string_view GOLDEN_OPEN = "zel1:c2VjcmV0PXMzY3IzdAptcXR0PTEyNy4wLjAuMToxODgzCm10dT0xMzAwCg";
constexpr std::string_view GOLDEN_LOCKED =  // password "pässword", same text as GOLDEN_OPEN
    "zel2:AAECAwQFBgcICQoLDA0OD2RlZmdoaWprbG1ub4oXsvaNc4KSjXNUIX9eZVUM14i8G1jWaC_YF-H__7VEcpiKlS4HFt3WK3RxJV0heyUtx48bSJL"
    "W71YZ";
constexpr std::string_view LOCKED_45 = "zel2:AAECAwQFBgcICQoLDA0OD2RlZmdoaWprbG1ub0h2SDY1DNFMIgWsGzeVQcd1";  // "x", "pw"
constexpr std::string_view LOCKED_NOT_UTF8 =  // "secret=\xff\n", "pw"
    "zel2:AAECAwQFBgcICQoLDA0OD2RlZmdoaWprbG1ub0MAYq8e2AEPs4vHZ1hDJ5NYZZY57vjYAzc";

Config golden_settings() {
  Config cfg;
  cfg["secret"] = "s3cr3t";
  cfg["mqtt"] = "127.0.0.1:1883";
  cfg["mtu"] = "1300";
  cfg["topic"] = "tovmiravpnmesh";  // equal to its default: left out
  cfg["name"] = "Kitchen";          // never carried
  return cfg;
}

std::string open_code_of(std::string_view text) {
  return "zel1:" + base64_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, true);
}

TEST(Invite, GoldenOpenCode) {
  EXPECT_EQ(make_invite_code(golden_settings()), GOLDEN_OPEN);
  Config only_secret;
  only_secret["secret"] = "abc";
  EXPECT_EQ(invite_text(only_secret), "secret=abc\n");
  Config empty_mqtt;
  empty_mqtt["mqtt"] = "";
  EXPECT_EQ(invite_text(empty_mqtt), "mqtt=\n");
  EXPECT_EQ(make_invite_code(Config{}), "zel1:");
}

TEST(Invite, RoundTripsKeepsTheDeviceOwnKeys) {
  Config target;
  target["port"] = "5000";
  target["name"] = "Den";
  target["autoconnect"] = "true";
  target["port_mapping"] = "true";
  target["pair_mqtt"] = "127.0.0.1:1";
  target["stun"] = "own.stun:1";  // an invite key the code does not carry falls back to the default
  ASSERT_TRUE(apply_long_invite(target, GOLDEN_OPEN));
  EXPECT_EQ(target["secret"], "s3cr3t");
  EXPECT_EQ(target["mqtt"], "127.0.0.1:1883");
  EXPECT_EQ(target["mtu"], "1300");
  EXPECT_EQ(target.count("stun"), 0u);
  EXPECT_EQ(target["port"], "5000");
  EXPECT_EQ(target["name"], "Den");
  EXPECT_EQ(target["autoconnect"], "true");
  EXPECT_EQ(target["port_mapping"], "true");
  EXPECT_EQ(target["pair_mqtt"], "127.0.0.1:1");
  // Keys the code may not carry are ignored, in any section form.
  Config c2;
  ASSERT_TRUE(apply_long_invite(
      c2, open_code_of("secret=x\nport=1\nname=Evil\nautoconnect=true\nport_mapping=true\npair_mqtt=h:1\n"
                       "a.b.port_mapping=true\na.b.mtu=1280\n")));
  EXPECT_EQ(c2.size(), 2u);
  EXPECT_EQ(c2["mtu"], "1280");
}

TEST(Invite, MalformedOpenCodesLeaveTheSettingsAlone) {
  struct {
    std::string code;
    const char* error;
  } cases[] = {
      {"ZEL1:" + std::string(GOLDEN_OPEN.substr(5)), "invite code must start with zel1:"},
      {"zel1", "invite code must start with zel1:"},
      {"", "invite code must start with zel1:"},
      {"zel1:abc*def", "invite code is not valid base64"},
      {std::string(GOLDEN_OPEN.substr(0, GOLDEN_OPEN.size() - 2)), "invite code is incomplete (cut short when copied?)"},
      {std::string(GOLDEN_OPEN.substr(0, GOLDEN_OPEN.size() - 1)), "invite code is not valid base64"},  // 1 mod 4
      {open_code_of("secret=\xff\n"), "invite code is corrupted"},
      {open_code_of("secret=a\x01" "b\n"), "invite code is corrupted"},
      {open_code_of("secret=a\tb\n"), "invite code is corrupted"},
      {open_code_of("secret=a\rb\n"), "invite code is corrupted"},
      {open_code_of("secret=a\xc2\x85" "b\n"), "invite code is corrupted"},  // U+0085, a C1 control
      {open_code_of("mtu=1300\n"), "invite code lacks secret/topic/mqtt"},
      {open_code_of("secret=s\ntopic=\n"), "invite code lacks secret/topic/mqtt"},
      {"zel1:", "invite code lacks secret/topic/mqtt"},
      {open_code_of("secret=s\nsubnet=10.0.0.0/31\n"), "invalid subnet '10.0.0.0/31': the prefix after the "
          "'/' must be 8..30 (example subnet=10.77.0.0/16)"},
      {open_code_of("secret=s\ntopic=a/#\n"), "invalid topic 'a/#': use letters, digits, - _ . and / (no + "
          "or #, no empty level) (example topic=tovmiravpnmesh)"},
      {open_code_of("secret=s\nsubnet=8.8.0.0/16\n"),
       "invalid subnet '8.8.0.0/16': not a private range: use one inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 "
       "(example subnet=10.77.0.0/16)"},
      {open_code_of("secret=s\nmtu=99999\n"), "invalid mtu '99999': a number 576..9000 (example mtu=1400)"},
      {open_code_of("secret=s\nmqtt_tls=maybe\n"),
       "invalid mqtt_tls 'maybe': use true or false (also yes/no, on/off, 1/0) (example mqtt_tls=true)"},
      {"zel1:" + std::string(64 * 1024, 'A'), "invite code is too long"},
  };
  for (auto& c : cases) {
    Config cfg;
    cfg["secret"] = "mine";
    cfg["subnet"] = "10.9.0.0/16";
    const Config before = cfg;
    auto r = apply_long_invite(cfg, c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error(), c.error) << c.code;
    EXPECT_EQ(cfg, before) << c.code;
  }
}

TEST(Invite, InnerBlanksAndPaddingAreSkipped) {
  Config cfg;
  std::string spaced(GOLDEN_OPEN);
  spaced.insert(20, " \n");
  spaced.insert(10, "==");
  ASSERT_TRUE(apply_long_invite(cfg, "  " + spaced + "\n"));
  EXPECT_EQ(cfg["secret"], "s3cr3t");
  // The standard alphabet reads the same.
  std::string text = "secret=a?b>c\n";
  std::string standard =
      "zel1:" + base64_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, false);
  Config c2;
  ASSERT_TRUE(apply_long_invite(c2, standard));
  EXPECT_EQ(c2["secret"], "a?b>c");
}

TEST(Invite, Classify) {
  struct {
    const char* text;
    InviteKind kind;
  } cases[] = {
      {"zel1:abc", InviteKind::Open},
      {" zel1 :\u00a0abc", InviteKind::Open},
      {"zel1:", InviteKind::Open},
      {"zel2:xyz", InviteKind::Locked},
      {"ZEL1:abc", InviteKind::NotACode},
      {"zel", InviteKind::NotACode},
      {"R8WT-JC5N-B3VX", InviteKind::Short},
      {"r8wt jc5n b3vx", InviteKind::Short},
      {"mtu=1300", InviteKind::NotACode},
      {"", InviteKind::NotACode},
  };
  for (auto& c : cases) EXPECT_EQ(classify_invite_code(c.text), c.kind) << c.text;
}

TEST(Invite, ShortCodes) {
  EXPECT_EQ(normalize_short_code("R8WT-JC5N-B3VX"), "R8WTJC5NB3VX");
  EXPECT_EQ(normalize_short_code(" r8wt jc5n b3vx\n"), "R8WTJC5NB3VX");
  EXPECT_EQ(normalize_short_code("oooo-iiii-llll"), "000011111111");
  EXPECT_EQ(normalize_short_code("A\u3000BCD-EFGH-JKMN"), "ABCDEFGHJKMN");
  for (const char* bad : {"R8WT-JC5N-B3VU", "R8WT-JC5N-B3V", "R8WT-JC5N-B3VXX", "", "R8WT_JC5N_B3VX", "Ä8WT-JC5N-B3VX"})
    EXPECT_FALSE(normalize_short_code(bad)) << bad;
  EXPECT_EQ(short_code_from(0), "0000-0000-0000");
  EXPECT_EQ(short_code_from(0x0123456789ABCDEFull), "FFKQ-T4YC-5T82");
  EXPECT_EQ(short_code_from(~0ull), "ZZZZ-ZZZZ-ZZZZ");
  EXPECT_EQ(short_code_from(0xF000000000000000ull), "0000-0000-0000");  // the top 4 bits are unused
}

TEST(Invite, LockedGoldenAndErrors) {
  auto opened = open_locked_invite(GOLDEN_LOCKED, "pässword");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, GOLDEN_OPEN);
  auto wrong = open_locked_invite(GOLDEN_LOCKED, "password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "wrong password (or the code was changed)");
  auto empty = open_locked_invite(GOLDEN_LOCKED, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "this invite code is locked: enter its password");
  // 45 bytes hold one byte of text; repeated prefixes are all removed.
  auto one = open_locked_invite("zel2:zel2:" + std::string(LOCKED_45.substr(5)), "pw");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, "zel1:eA");
  // A text that is not UTF-8 opens and is refused when applied.
  auto bad_text = open_locked_invite(LOCKED_NOT_UTF8, "pw");
  ASSERT_TRUE(bad_text);
  Config cfg;
  EXPECT_EQ(apply_long_invite(cfg, *bad_text).error(), "invite code is corrupted");
  // 44 bytes or damage: reported before the password is asked for.
  const std::string damaged = "this invite code is damaged (incomplete or changed)";
  std::string body44 = base64_encode(std::vector<uint8_t>(44, 7), true);
  EXPECT_EQ(open_locked_invite("zel2:" + body44, "").error(), damaged);
  EXPECT_EQ(open_locked_invite("zel2:ab*c", "pw").error(), damaged);
  EXPECT_EQ(open_locked_invite(GOLDEN_LOCKED.substr(0, GOLDEN_LOCKED.size() - 3), "").error(), damaged);  // 1 mod 4
  // A cut that still decodes is found by the tag.
  EXPECT_EQ(open_locked_invite(GOLDEN_LOCKED.substr(0, GOLDEN_LOCKED.size() - 2), "pässword").error(),
            "wrong password (or the code was changed)");
}

TEST(Invite, MadeLockedCodeOpensWithItsPassword) {
  Config cfg = golden_settings();
  std::string a = make_locked_invite_code(cfg, "pw");
  std::string b = make_locked_invite_code(cfg, "pw");
  EXPECT_NE(a, b);  // fresh salt and nonce every time
  EXPECT_EQ(classify_invite_code(a), InviteKind::Locked);
  EXPECT_EQ(open_locked_invite(a, "pw"), GOLDEN_OPEN);
  // Settings without a secret: a 44-byte body that reads as damaged.
  std::string empty = make_locked_invite_code(Config{}, "pw");
  EXPECT_EQ(open_locked_invite(empty, "pw").error(), "this invite code is damaged (incomplete or changed)");
}

}  // namespace
}  // namespace tovmira
