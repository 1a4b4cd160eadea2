#include "invite_state.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

TrayResult ok(std::string s) { return s; }
TrayResult err(std::string s) { return std::unexpected(std::move(s)); }

TEST(PairStatus, EveryForm) {
  struct Case {
    bool polling_before;
    TrayResult reply;
    StatusLine status;
    bool polling_after, copy;
    std::string label;
  };
  const Case cases[] = {
      {false, ok("waiting 75 R8WTJC5NB3VX"),
       {"Waiting for the other device to type it… 1:15 left. Works once.", 0x9FB0C2}, true, true, "R8WTJC5NB3VX"},
      {true, ok("waiting 5 R8WTJC5NB3VX"), {"Waiting for the other device to type it… 0:05 left. Works once.", 0x9FB0C2},
       true, true, "R8WTJC5NB3VX"},
      {true, ok("waiting 600 R8WTJC5NB3VX"),
       {"Waiting for the other device to type it… 10:00 left. Works once.", 0x9FB0C2}, true, true, "R8WTJC5NB3VX"},
      {true, ok("waiting +61 R8WTJC5NB3VX"),
       {"Waiting for the other device to type it… 1:01 left. Works once.", 0x9FB0C2}, true, true, "R8WTJC5NB3VX"},
      {true, ok("waiting soon R8WTJC5NB3VX"),
       {"Waiting for the other device to type it… 0:00 left. Works once.", 0x9FB0C2}, true, true, "R8WTJC5NB3VX"},
      {true, ok("waiting 99999999999999999999999 X"),
       {"Waiting for the other device to type it… 0:00 left. Works once.", 0x9FB0C2}, true, true, "X"},
      {true, ok("waiting 30"), {"Waiting for the other device to type it… 0:30 left. Works once.", 0x9FB0C2}, true,
       true, "OLD"},
      {true, ok("joined Ann's PC"), {"✓ Used by Ann's PC. The code no longer works.", 0x5BD9A0}, false, false, "OLD"},
      {true, ok("expired"), {"Expired unused. Create a new code if you still need one.", 0x9FB0C2}, false, false,
       "OLD"},
      {true, ok("none"), {"", 0x9FB0C2}, false, false, "OLD"},
      {false, ok("none"), {"before", 0x123456}, false, true, "OLD"},
      {true, ok("connecting to the pairing server"), {"connecting to the pairing server…", 0xF2C14E}, true, true, "OLD"},
      {false, ok("pairing server unreachable, retrying"), {"pairing server unreachable, retrying…", 0xF2C14E}, true,
       true, "OLD"},
      {true, err("service not running"), {"before", 0x123456}, true, true, "OLD"},
  };
  for (const auto& c : cases) {
    InviteState s;
    s.live_code = s.code_label = "OLD";
    s.copy_enabled = s.cancel_enabled = true;
    s.pair_polling = c.polling_before;
    s.short_status = {"before", 0x123456};
    invite_status_reply(s, c.reply);
    const std::string what = c.reply ? *c.reply : c.reply.error();
    EXPECT_EQ(s.short_status, c.status) << what;
    EXPECT_EQ(s.pair_polling, c.polling_after) << what;
    EXPECT_EQ(s.copy_enabled, c.copy) << what;
    EXPECT_EQ(s.cancel_enabled, c.copy) << what;
    EXPECT_EQ(s.code_label, c.label) << what;
  }
}

TEST(InviteStates, ShortCodeLife) {
  InviteState s;
  EXPECT_EQ(s.code_label, "—");
  invite_creating(s);
  EXPECT_EQ(s.code_label, "…");
  EXPECT_FALSE(s.copy_enabled);
  EXPECT_EQ(s.short_status.text, "Creating the code…");
  invite_create_reply(s, ok("R8WTJC5NB3VX 600\n"));
  EXPECT_EQ(s.live_code, "R8WTJC5NB3VX");
  EXPECT_TRUE(s.copy_enabled && s.cancel_enabled && s.pair_polling);
  EXPECT_EQ(s.short_status.text, "Connecting to the pairing server…");
  invite_short_copied(s, false);
  EXPECT_EQ(s.short_status.text, "Could not open the clipboard: read the code from the window.");
  invite_cancel_reply(s);
  EXPECT_EQ(s.code_label, "—");
  EXPECT_FALSE(s.copy_enabled || s.cancel_enabled || s.pair_polling);
  EXPECT_EQ(s.short_status.text, "Code cancelled: it no longer works.");

  invite_creating(s);
  invite_create_reply(s, err("short codes are kept alive by the service: start it first (Connect), or use the long code"));
  EXPECT_EQ(s.code_label, "—");
  EXPECT_EQ(s.short_status.colour, 0xFF6B6Bu);
  EXPECT_FALSE(s.copy_enabled);
}

TEST(InviteStates, LongCode) {
  InviteState s;
  EXPECT_EQ(invite_long_request(s, true, ""), std::nullopt);
  EXPECT_EQ(s.long_status, (StatusLine{"Type the password first (or untick “Lock with a password”).", 0xFF6B6B}));
  EXPECT_EQ(invite_long_request(s, false, ""), std::string());
  EXPECT_EQ(s.long_status.text, "Preparing the code…");
  EXPECT_EQ(invite_long_request(s, true, "pass"), std::string("lock cGFzcw=="));
  EXPECT_EQ(s.long_status.text, "Locking the code…");
  EXPECT_EQ(invite_long_request(s, true, "pw\nrest"), std::nullopt);
  EXPECT_EQ(s.long_status, (StatusLine{"“Lock with a password” cannot contain a line break", 0xFF6B6B}));
  invite_long_copied(s, "zel2:abc");
  EXPECT_EQ(s.long_status.text,
            "✓ Locked code copied. Send it, and tell the password another way. Without the password it is useless.");
  invite_long_copied(s, "zel1:abc");
  EXPECT_EQ(s.long_status.text, "✓ Copied. It contains the network secret and passwords — share it only with people you trust.");
  EXPECT_EQ(s.long_status.colour, 0x5BD9A0u);
  invite_shown(s);
  EXPECT_EQ(s.long_status, StatusLine{});
}

}  // namespace
}  // namespace tovmira
