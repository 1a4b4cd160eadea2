#include "join_code.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

TEST(ClassifyInviteText, Table) {
  const std::pair<std::string, InviteTextKind> cases[] = {
      {"", InviteTextKind::Empty},
      {" \n\t\u3000", InviteTextKind::Empty},
      {"zel1:", InviteTextKind::Open},
      {"zel1:abcd", InviteTextKind::Open},
      {"  zel1:ab\ncd\r\n ef  ", InviteTextKind::Open},
      {"zel2:xyz", InviteTextKind::Locked},
      {" z e l 2 : x", InviteTextKind::Locked},
      {"zel3:abc", InviteTextKind::Other},
      {"zel1", InviteTextKind::Other},
      {"R8WT-JC5N-B3VX", InviteTextKind::Short},
      {"r8wt jc5n b3vx", InviteTextKind::Short},
      {"r8wtjc5nb3vx", InviteTextKind::Short},
      {"I8WL-OC5N-B3VX", InviteTextKind::Short},  // I, L, O read as 1, 1, 0
      {"R8WT-JC5N-B3VU", InviteTextKind::Other},  // U is not in the alphabet
      {"R8WT-JC5N-B3VXA", InviteTextKind::Other}, // 13 characters
      {"R8WT-JC5N-B3V", InviteTextKind::Other},
      {"R8WT-JC5N-B3V\xC3\xA9", InviteTextKind::Other},
      {"----", InviteTextKind::Other},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(classify_invite_text(text), kind) << text;
}

TEST(JoinCheck, LinesAndButtons) {
  EXPECT_EQ(join_check(InviteTextKind::Empty, "").line, "");
  EXPECT_FALSE(join_check(InviteTextKind::Empty, "").buttons);
  EXPECT_TRUE(join_check(InviteTextKind::Open, "").buttons);
  EXPECT_EQ(join_check(InviteTextKind::Open, "").colour, 0x5BD9A0u);
  auto locked = join_check(InviteTextKind::Locked, "");
  EXPECT_TRUE(locked.password_row);
  EXPECT_FALSE(locked.buttons);
  EXPECT_EQ(locked.colour, 0xF2C14Eu);
  EXPECT_TRUE(join_check(InviteTextKind::Locked, "x").buttons);
  auto other = join_check(InviteTextKind::Other, "x");
  EXPECT_FALSE(other.buttons);
  EXPECT_FALSE(other.password_row);
  EXPECT_EQ(other.colour, 0xFF6B6Bu);
  EXPECT_TRUE(join_check(InviteTextKind::Short, "").buttons);
}

TEST(BuildJoinArgument, Table) {
  struct Case {
    std::string mode, code, password, want;
  };
  const Case cases[] = {
      {"save", "zel1:abc", "", "save zel1:abc"},
      {"save", "zel1:abc", "ignored", "save zel1:abc"},
      {"connect", " zel1:a\nb c\r\n", "", "connect zel1:abc"},
      {"save", "zel2:abc", "pass", "save zel2:abc cGFzcw=="},
      {"connect", "zel2:abc", "", "connect zel2:abc"},
      {"connect", "r8wt jc5n b3vx", "pw", "connect r8wtjc5nb3vx"},
      {"save", "zel2:x", "p\xC3\xA4", "save zel2:x cMOk"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_argument(c.mode, c.code, c.password), c.want) << c.code;
}

TEST(LineBreakRefusal, SingleLineValues) {
  EXPECT_EQ(line_break_refusal("Secret", "plain"), "");
  EXPECT_EQ(line_break_refusal("Secret", "pw\nmqtt=host:1"), "“Secret” cannot contain a line break");
  EXPECT_EQ(line_break_refusal("MQTT user", "a\rb"), "“MQTT user” cannot contain a line break");
}

}  // namespace
}  // namespace tovmira
