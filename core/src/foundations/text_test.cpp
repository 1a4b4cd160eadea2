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
