#include "foundations/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>
#include <vector>

#include "fakes/temp_data_dir.hpp"
#include "foundations/text.hpp"

namespace tovmira {

TEST(Log, LineFormat) {
  std::string line = format_log_line("stopped");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} stopped)"))) << line;
  EXPECT_EQ(format_log_line("a\nb").substr(20), "a\nb");
}

TEST(Log, HistoryKeepsTheLastThousand) {
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1001; ++i) log_line(strf("history line {}", i));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" history line 1000\n"), std::string::npos);
  auto all = log_history();
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.front().substr(20), "history line 1");
  EXPECT_EQ(all.back().substr(20), "history line 1000");
  auto last = log_history(2);
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].substr(20), "history line 999");
}

TEST(Log, ManyThreadsKeepWholeLines) {
  testing::TempDataDir dir;
  ASSERT_TRUE(open_log_file(dir.file("tovmira.log")));
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 400; ++i) log_line(strf("thread {} line {}", t, i));
    });
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStderr();
  close_log_file();
  auto history = log_history();
  ASSERT_EQ(history.size(), 1000u);
  const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} thread [0-3] line \d+)");
  for (const auto& line : history) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  std::string file = dir.read("tovmira.log");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1600);
}

TEST(Log, NoFileUnlessOpened) {
  testing::TempDataDir dir;
  ::testing::internal::CaptureStderr();
  log_line("only to stderr");
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(dir.file("tovmira.log")));
}

TEST(Log, FileGetsLinesAndRotatesPastTwoMiB) {
  testing::TempDataDir dir;
  const auto path = dir.file("tovmira.log");
  dir.write("tovmira.log.old", "older generation\n");
  dir.write("tovmira.log", std::string(LOG_ROTATE_BYTES + 1, 'x'));
  ASSERT_TRUE(open_log_file(path));
  // The big file moved aside at open, replacing the older generation.
  EXPECT_EQ(std::filesystem::file_size(dir.file("tovmira.log.old")), LOG_ROTATE_BYTES + 1);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  ::testing::internal::CaptureStderr();
  log_line("first");
  const std::string filler(1000, 'y');
  std::size_t written = 20 + 6;  // "first" and its time stamp
  while (written <= LOG_ROTATE_BYTES) {
    log_line(filler);
    written += 20 + filler.size() + 1;
  }
  log_line("after rotation");
  ::testing::internal::GetCapturedStderr();
  close_log_file();

  std::string old = dir.read("tovmira.log.old");
  EXPECT_GT(old.size(), LOG_ROTATE_BYTES);
  EXPECT_EQ(old.substr(20, 6), "first\n");
  std::string now = dir.read("tovmira.log");
  EXPECT_EQ(now.substr(20), "after rotation\n");
}

TEST(Log, MissingFolderGivesNoFile) {
  testing::TempDataDir dir;
  EXPECT_FALSE(open_log_file(dir.file("no-such-folder") / "tovmira.log"));
  ::testing::internal::CaptureStderr();
  log_line("still to stderr");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("still to stderr"), std::string::npos);
}

}  // namespace tovmira
