#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <vector>

namespace tovmira {
namespace {

std::expected<ProcessResult, std::string> sh(const std::string& script, bool capture = true) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script};
  return run_process(argv, capture);
}

TEST(RunProcess, ExitCodeAndBothOutputs) {
  auto r = sh("printf out; printf err >&2; exit 3");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotStall) {
  // Each stream well beyond a pipe's buffer, interleaved.
  auto r = sh("i=0; while [ $i -lt 400 ]; do head -c 1024 /dev/zero; head -c 1024 /dev/zero >&2; i=$((i+1)); done");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(r->out.size(), 400u * 1024);
  EXPECT_EQ(r->err.size(), 400u * 1024);
}

TEST(RunProcess, StandardInputIsEmptyAndEnvironmentFixed) {
  auto r = sh("cat; echo \"$PATH|$LC_ALL|$HOME\"");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "/usr/sbin:/usr/bin:/sbin:/bin|C|\n");
}

TEST(RunProcess, OwnProcessGroupAndNoLeakedDescriptors) {
  auto r = sh("ps -o pgid= -p $$; ps -o pgid= -p $PPID; ls /proc/self/fd | wc -l");
  ASSERT_TRUE(r);
  std::vector<std::string> lines;
  std::string cur;
  for (char c : r->out) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur.push_back(c);
    }
  }
  ASSERT_EQ(lines.size(), 3u) << r->out;
  EXPECT_NE(lines[0], lines[1]);
  // 0, 1, 2, the folder ls reads, and whatever this test process was itself given to pass on.
  int inherited = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) ++inherited;
  }
  EXPECT_EQ(lines[2], std::to_string(4 + inherited));
}

TEST(RunProcess, RefusesRelativeAndReportsMissingPrograms) {
  std::vector<std::string> rel = {"sh", "-c", "true"};
  EXPECT_FALSE(run_process(rel, true));
  std::vector<std::string> missing = {"/nonexistent/tool"};
  auto r = run_process(missing, true);
  EXPECT_TRUE(!r || r->exit_code == 127);
}

TEST(RunProcess, QuietDiscardsOutput) {
  auto r = sh("echo hi; exit 0", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_TRUE(r->out.empty());
}

}  // namespace
}  // namespace tovmira
