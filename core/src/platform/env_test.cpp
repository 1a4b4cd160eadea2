#include "platform/env.hpp"

#include <gtest/gtest.h>

namespace tovmira {

TEST(Env, SetGetUnset) {
  set_env("TOVMIRA_TEST_VAR", "v\xC3\xA9");
  EXPECT_EQ(get_env("TOVMIRA_TEST_VAR"), "v\xC3\xA9");
  set_env("TOVMIRA_TEST_VAR", "");
  // Windows cannot hold a set-but-empty variable; either way it reads as no text.
  EXPECT_EQ(get_env("TOVMIRA_TEST_VAR").value_or(""), "");
  unset_env("TOVMIRA_TEST_VAR");
  EXPECT_FALSE(get_env("TOVMIRA_TEST_VAR"));
}

TEST(Env, ComputerNameFromTheVariable) {
  auto saved = get_env("COMPUTERNAME");
  set_env("COMPUTERNAME", "DESKTOP-1");
  EXPECT_EQ(computer_name(), "DESKTOP-1");
  if (saved)
    set_env("COMPUTERNAME", *saved);
  else
    unset_env("COMPUTERNAME");
}

TEST(Env, OsArchWord) {
  auto word = os_arch_word();
  EXPECT_TRUE(word == "linux/x86_64" || word == "windows/x86_64") << word;
}

}  // namespace tovmira
