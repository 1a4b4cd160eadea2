// The revert's refusals as the real file checks give them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "adapter/host_setup.hpp"
#include "fakes/fake_host.hpp"
#include "fakes/temp_data_dir.hpp"

namespace tovmira {
namespace {

TEST(RevertRefusal, AFileOthersMayWriteRunsNothingAndSaysWhy) {
  auto netsh = make_netsh_commands();
  testing::FakeHost host(*netsh);
  ScopedHostEnv scoped(host.env());
  testing::TempDataDir dir;
  dir.write("revert.state", "netsh\tadvfirewall\tfirewall\tdelete\trule\tname=Tovmira VPN Rera (LAN)\n");
  ASSERT_EQ(chmod(dir.file("revert.state").c_str(), 0666), 0);
  auto r = revert_system_changes();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(host.runs.empty());
  EXPECT_TRUE(std::filesystem::exists(dir.file("revert.state")));

  ASSERT_EQ(chmod(dir.file("revert.state").c_str(), 0600), 0);
  EXPECT_TRUE(revert_system_changes());
  EXPECT_EQ(host.runs.size(), 1u);
  EXPECT_TRUE(revert_system_changes());  // nothing left to do is no failure
}

}  // namespace
}  // namespace tovmira
