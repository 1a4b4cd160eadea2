#include <gtest/gtest.h>

#include "foundations/encoding.hpp"
#include "platform/env.hpp"

namespace tovmira {

TEST(EnvWindows, DefaultDataFolder) {
  auto saved = get_env("ProgramData");
  set_env("ProgramData", "D:\\Data");
  EXPECT_EQ(path_to_utf8(default_data_dir()), "D:\\Data\\TovmiraVPNRera");
  unset_env("ProgramData");
  EXPECT_EQ(path_to_utf8(default_data_dir()), "C:\\ProgramData\\TovmiraVPNRera");
  if (saved) set_env("ProgramData", *saved);
  EXPECT_EQ(os_arch_word(), "windows/x86_64");
}

}  // namespace tovmira
