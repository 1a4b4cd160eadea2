#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes/temp_data_dir.hpp"
#include "foundations/config.hpp"
#include "platform/file_lock.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

TEST(SettingsLock, ConcurrentUpdatesLoseNothing) {
  testing::TempDataDir dir;
  constexpr int THREADS = 4, EACH = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i) {
        auto r = update_config([t](Config& cfg) {
          const std::string key = t % 2 ? "voice_port" : "mtu";  // two keys, two writers each
          int n = std::stoi(config_get(cfg, "port"));
          (void)config_set(cfg, "port", std::to_string(n + 1));
          return config_set(cfg, key, std::to_string(n + 1000));  // a valid mtu and voice port
        });
        ASSERT_TRUE(r) << r.error();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(config_get(load_config(), "port"), std::to_string(THREADS * EACH));
}

TEST(SettingsLock, BoundedWaitThenBusyText) {
  testing::TempDataDir dir;
  auto held = lock_settings();
  ASSERT_TRUE(held) << held.error();
  std::expected<SettingsLock, std::string> second;
  std::thread other([&] { second = lock_settings(100ms); });
  other.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "settings are being changed by another program");
  // Another holder of the file (another program) keeps it too.
  held = std::unexpected(std::string("released"));
  auto file = FileLock::acquire(dir.file("config.lock"), 0ms);
  ASSERT_TRUE(file) << file.error().text;
  auto third = lock_settings(100ms);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "settings are being changed by another program");
  file = std::unexpected(FileLockFailure{FileLockError::other, ""});
  EXPECT_TRUE(lock_settings(100ms));
}

TEST(SettingsLock, FailingChangeSavesNothing) {
  testing::TempDataDir dir;
  ASSERT_TRUE(update_config([](Config& cfg) { return config_set(cfg, "mtu", "1300"); }));
  auto r = update_config([](Config& cfg) -> std::expected<void, std::string> {
    (void)config_set(cfg, "mtu", "1200");
    return std::unexpected(std::string("refused"));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(config_get(load_config(), "mtu"), "1300");
}

}  // namespace
}  // namespace tovmira
