#include "tray_args.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

TEST(TrayArgs, VersionOnlyAsFirstArgument) {
  EXPECT_TRUE(parse_tray_args({"--version"}).version);
  EXPECT_TRUE(parse_tray_args({"-V", "x"}).version);
  EXPECT_FALSE(parse_tray_args({"x", "--version"}).version);
  EXPECT_FALSE(parse_tray_args({}).version);
}

TEST(TrayArgs, ExportIconsDefaultsToAssets) {
  EXPECT_EQ(parse_tray_args({"--export-icons"}).export_dir, "assets");
  EXPECT_EQ(parse_tray_args({"--export-icons", "out/x"}).export_dir, "out/x");
  EXPECT_FALSE(parse_tray_args({"a", "--export-icons"}).export_dir);
}

TEST(TrayArgs, OpenTakesTheFirstOccurrenceOnly) {
  struct Case {
    std::vector<std::string> args;
    std::optional<TrayWindow> want;
  } cases[] = {
      {{"--open", "join"}, TrayWindow::join},
      {{"x", "--open", "settings"}, TrayWindow::settings},
      {{"--open", "share"}, TrayWindow::share},
      {{"--open", "about"}, TrayWindow::about},
      {{"--open", "logs"}, TrayWindow::logs},
      {{"--open", "Logs"}, std::nullopt},
      {{"--open"}, std::nullopt},
      {{"--open", "bogus", "--open", "logs"}, std::nullopt},
      {{"--open", "logs", "--open", "join"}, TrayWindow::logs},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_tray_args(c.args).open, c.want) << c.args.size();
}

}  // namespace
}  // namespace tovmira
