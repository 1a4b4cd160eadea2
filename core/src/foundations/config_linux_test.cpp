#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/file_mode.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/config.hpp"

namespace tovmira {

TEST(ConfigLinux, MachineKeyAndSettingsArePrivate) {
  testing::TempDataDir dir;
  Config cfg;
  ASSERT_TRUE(config_set(cfg, "secret", "abc"));
  ASSERT_TRUE(save_config(cfg));
  EXPECT_EQ(testing::mode_of(dir.file("machine.key")), 0640u);
  EXPECT_EQ(testing::mode_of(dir.file("config.ini")), 0640u);
  EXPECT_EQ(std::filesystem::file_size(dir.file("machine.key")), 32u);
}

TEST(ConfigLinux, AnotherMachineKeyCannotDecrypt) {
  testing::TempDataDir dir;
  Config cfg;
  ASSERT_TRUE(config_set(cfg, "stun_pass", "turn-pw"));
  ASSERT_TRUE(save_config(cfg));
  dir.write("machine.key", std::string(32, 'k'));  // the folder as copied to another machine
  ::testing::internal::CaptureStderr();
  Config back = load_config();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(back.at("stun_pass"), "");
  EXPECT_NE(err.find("config: cannot decrypt 'stun_pass' (moved from another machine?)"), std::string::npos) << err;
}

TEST(ConfigLinux, FailedProtectLeavesTheOldFile) {
  testing::TempDataDir dir;
  Config cfg;
  ASSERT_TRUE(config_set(cfg, "mtu", "1300"));
  ASSERT_TRUE(save_config(cfg));
  const std::string before = dir.read("config.ini");
  // No key can be read or made where a folder stands in its place.
  std::filesystem::create_directory(dir.file("machine.key"));
  ASSERT_TRUE(config_set(cfg, "secret", "must-not-leak"));
  auto r = save_config(cfg);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("cannot protect 'secret': ")) << r.error();
  EXPECT_EQ(dir.read("config.ini"), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.tmp")));
}

TEST(ConfigLinux, RefusedFolderIsNotUsed) {
  testing::TempDataDir dir;
  dir.write("config.ini", "[network]\nmtu=1300\n");
  chmod(dir.path().c_str(), 0777);
  ::testing::internal::CaptureStderr();
  Config cfg = load_config();
  auto saved = save_config(cfg);
  std::string err = ::testing::internal::GetCapturedStderr();
  chmod(dir.path().c_str(), 0755);
  EXPECT_TRUE(cfg.empty());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("may be written by group or others"), std::string::npos);
  EXPECT_EQ(dir.read("config.ini"), "[network]\nmtu=1300\n");
}

}  // namespace tovmira
