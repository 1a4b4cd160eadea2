#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/process_info.hpp"

#include <signal.h>

namespace tovmira {

TEST(EnvLinux, DefaultDataFolderAndHostName) {
  EXPECT_EQ(default_data_dir(), "/var/lib/tovmira");
  EXPECT_EQ(os_arch_word(), "linux/x86_64");
  auto saved = get_env("COMPUTERNAME");
  unset_env("COMPUTERNAME");
  auto name = computer_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  if (saved) set_env("COMPUTERNAME", *saved);
}

TEST(EnvLinux, StopSignalsSetTheFlag) {
  install_console_stop_handler();
  ignore_sigpipe();
  raise(SIGPIPE);  // ignored: the test goes on
  EXPECT_FALSE(process_stop_flag().load());
  raise(SIGTERM);
  EXPECT_TRUE(process_stop_flag().load());
  process_stop_flag().store(false);
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  signal(SIGQUIT, SIG_DFL);
}

}  // namespace tovmira
