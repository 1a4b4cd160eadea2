// The permission bits of a file, for the Linux-only tests (header only: never built on Windows).
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tovmira::testing {

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace tovmira::testing
