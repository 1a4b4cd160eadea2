#include "foundations/text.hpp"

#include <gtest/gtest.h>

namespace tovmira {

TEST(Strf, FillsPlaceholdersInTurn) {
  EXPECT_EQ(strf("cmd failed: {} -> {}", "netsh x", 5), "cmd failed: netsh x -> 5");
  EXPECT_EQ(strf("no args"), "no args");
  EXPECT_EQ(strf("{} and {}", std::string("a")), "a and {}");
  EXPECT_EQ(strf("{}", uint16_t{47820}), "47820");
}

TEST(Text, TrimAndCase) {
  EXPECT_EQ(trim_ascii(" \t a b \r\n"), "a b");
  EXPECT_EQ(to_lower_ascii("OfF"), "off");
  EXPECT_TRUE(iequals_ascii("OFF", "off"));
  EXPECT_FALSE(iequals_ascii("OFF", "of"));
  auto parts = split("a,,b", ',');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "");
}

}  // namespace tovmira

namespace tovmira {

TEST(Text, TrimUnicode) {
  EXPECT_EQ(trim_unicode(" \t\xC2\x85" "a b\xE2\x80\xAF\xE3\x80\x80\r\n"), "a b");
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is no White_Space
  EXPECT_EQ(trim_unicode("x\xFF"), "x\xFF");                          // invalid bytes stay
  EXPECT_EQ(trim_unicode("\xC2"), "\xC2");
  EXPECT_EQ(trim_unicode("   "), "");
}

TEST(Text, Utf8Decoding) {
  struct Case {
    std::string_view in;
    bool valid;
  };
  const Case cases[] = {
      {"abc", true},          {"\xC3\xA9", true},        {"\xF0\x9F\x98\x80", true}, {"\xC0\xAF", false},
      {"\xE0\x80\xAF", false}, {"\xED\xA0\x80", false},   {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},
      {"\x80", false},        {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.in), c.valid) << testing::PrintToString(c.in);
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Text, ParsePort) {
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("+80"), 80);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("00080"), 80);
  EXPECT_FALSE(parse_port("65536"));
  EXPECT_FALSE(parse_port(""));
  EXPECT_FALSE(parse_port("+"));
  EXPECT_FALSE(parse_port("++1"));
  EXPECT_FALSE(parse_port("-1"));
  EXPECT_FALSE(parse_port("x1"));
  EXPECT_FALSE(parse_port("1 "));
}

}  // namespace tovmira
