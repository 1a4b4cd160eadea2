#include <gtest/gtest.h>

#include <vector>

#include "fakes/temp_data_dir.hpp"
#include "service/commands.hpp"

namespace tovmira {
namespace {

TEST(CmdRun, MissingValueExitsWith2) {
  testing::TempDataDir dir;
  std::vector<std::string> args = {"--port", "5000", "--mtu"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cmd_run(args), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "missing value for mtu\n");
}

TEST(CmdRun, StartFailureExitsWith1) {
  testing::TempDataDir dir;
  std::vector<std::string> args = {"--secret", "x", "--topic=t", "mqtt="};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cmd_run(args), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("missing setting mqtt: save it with `tovmira set mqtt=<value>`, or join a network with "
                     "`tovmira join <code>`\n"), std::string::npos) << err;
}

}  // namespace
}  // namespace tovmira
