#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/file_mode.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace tovmira {

TEST(DataDirLinux, NewFolderIsPrivate) {
  testing::TempDataDir tmp;
  const auto dir = tmp.path() / "made";
  set_env("TOVMIRA_DIR", path_to_utf8(dir));
  ASSERT_TRUE(usable_data_dir());
  EXPECT_EQ(testing::mode_of(dir), 0750u);
}

TEST(DataDirLinux, FilesAreNeverWorldReadable) {
  testing::TempDataDir tmp;
  const mode_t old_umask = umask(0);  // even a careless umask gives 0640
  ASSERT_TRUE(write_file_replace(tmp.file("config.tmp"), tmp.file("config.ini"), "x=1\n"));
  ASSERT_TRUE(write_file_private(tmp.file("ipc.token"), "abc"));
  umask(old_umask);
  EXPECT_EQ(testing::mode_of(tmp.file("config.ini")), 0640u);
  EXPECT_EQ(testing::mode_of(tmp.file("ipc.token")), 0640u);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("config.tmp")));
  // An existing file with wide rights is narrowed when rewritten.
  chmod(tmp.file("ipc.token").c_str(), 0666);
  ASSERT_TRUE(write_file_private(tmp.file("ipc.token"), "def"));
  EXPECT_EQ(testing::mode_of(tmp.file("ipc.token")), 0640u);
}

TEST(DataDirLinux, WritesNeverFollowLinks) {
  testing::TempDataDir tmp;
  tmp.write("target", "keep");
  std::filesystem::create_symlink(tmp.file("target"), tmp.file("config.tmp"));
  std::filesystem::create_symlink(tmp.file("target"), tmp.file("node.id"));
  // A planted tmp link is removed, not written through.
  ASSERT_TRUE(write_file_replace(tmp.file("config.tmp"), tmp.file("config.ini"), "new"));
  EXPECT_EQ(tmp.read("target"), "keep");
  EXPECT_EQ(tmp.read("config.ini"), "new");
  EXPECT_FALSE(write_file_private(tmp.file("node.id"), "x"));
  EXPECT_EQ(tmp.read("target"), "keep");
}

TEST(DataDirLinux, RefusesFolderWritableByOthers) {
  testing::TempDataDir tmp;
  for (mode_t mode : {0777u, 0770u, 0757u}) {
    chmod(tmp.path().c_str(), mode);
    ::testing::internal::CaptureStderr();
    auto dir = usable_data_dir();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(dir) << std::oct << mode;
    EXPECT_NE(dir.error().find("may be written by group or others"), std::string::npos) << dir.error();
  }
  chmod(tmp.path().c_str(), 0755);
  EXPECT_TRUE(usable_data_dir());
}

TEST(DataDirLinux, RefusesFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  testing::TempDataDir tmp;
  ASSERT_EQ(chown(tmp.path().c_str(), 65534, 65534), 0);
  ::testing::internal::CaptureStderr();
  auto dir = usable_data_dir();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("belongs to another user (uid 65534)"), std::string::npos) << dir.error();
  EXPECT_NE(err.find("not using it"), std::string::npos) << err;
  // Nothing is stored there: the node id is fresh each time.
  EXPECT_NE(load_node_id(), load_node_id());
  EXPECT_FALSE(std::filesystem::exists(tmp.file("node.id")));
}

TEST(FilesLinux, ReadTellsAccessDenied) {
  testing::TempDataDir tmp;
  tmp.write("config.ini", "x");
  chmod(tmp.file("config.ini").c_str(), 0600);
  chmod(tmp.path().c_str(), 0755);
  if (geteuid() != 0) {
    chmod(tmp.file("config.ini").c_str(), 0);
    auto r = read_file(tmp.file("config.ini"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FileErrorKind::access_denied);
    return;
  }
  // Root reads everything: ask as an ordinary user in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(10);
    auto r = read_file(tmp.file("config.ini"));
    _exit(r ? 11 : static_cast<int>(r.error().kind));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(FileErrorKind::access_denied));
}

TEST(FilesLinux, ReadTellsNotFound) {
  testing::TempDataDir tmp;
  auto r = read_file(tmp.file("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FileErrorKind::not_found);
}

}  // namespace tovmira
