#include "platform/file_lock.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_data_dir.hpp"

namespace tovmira {
namespace {

TEST(FileLock, SecondHolderIsRefusedWithTheFirstsId) {
  testing::TempDataDir dir;
  auto first = FileLock::try_exclusive(dir.file("network.lock"));
  ASSERT_TRUE(first) << first.error().error;
  auto second = FileLock::try_exclusive(dir.file("network.lock"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().error.empty());
  ASSERT_TRUE(second.error().pid);
  first->release();
  auto third = FileLock::try_exclusive(dir.file("network.lock"));
  EXPECT_TRUE(third);
  auto missing = FileLock::try_exclusive(dir.file("no/such/folder/x.lock"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().error.empty());
}

TEST(FileLock, PidText) {
  EXPECT_EQ(lock_file_pid("1234\n"), 1234u);
  EXPECT_EQ(lock_file_pid("77\r\n   "), 77u);
  EXPECT_FALSE(lock_file_pid(""));
  EXPECT_FALSE(lock_file_pid("x1"));
  EXPECT_FALSE(lock_file_pid("99999999999"));
}

}  // namespace
}  // namespace tovmira
