#include "platform/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/temp_data_dir.hpp"

namespace tovmira {
namespace {

using testing::TempDataDir;

TEST(PrivateFile, AppendCreatesOwnerOnlyFile) {
  TempDataDir dir;
  auto p = dir.file("revert.state");
  ASSERT_TRUE(append_private_file(p, "a\n"));
  ASSERT_TRUE(append_private_file(p, "b\n"));
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_owned_file(p);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "a\nb\n");
}

TEST(PrivateFile, RefusesWritableByOthersLinksAndFolders) {
  TempDataDir dir;
  auto p = dir.file("revert.state");
  dir.write("revert.state", "x\n");
  for (mode_t mode : {0666, 0620, 0602}) {
    ::chmod(p.c_str(), mode);
    auto r = read_owned_file(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OwnedReadError::refused);
    EXPECT_NE(r.error().text.find("may be written by group or others"), std::string::npos);
  }
  ::chmod(p.c_str(), 0644);
  EXPECT_TRUE(read_owned_file(p));

  auto link = dir.file("link");
  std::filesystem::create_symlink(p, link);
  auto l = read_owned_file(link);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, OwnedReadError::refused);
  EXPECT_FALSE(append_private_file(link, "y\n"));

  std::filesystem::create_directory(dir.file("sub"));
  auto d = read_owned_file(dir.file("sub"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, OwnedReadError::refused);

  auto m = read_owned_file(dir.file("missing"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, OwnedReadError::not_found);
}

TEST(PrivateFile, SecretFileIsANewFileRenamedOverTheTarget) {
  TempDataDir dir;
  auto mine = dir.file("mine.ini");
  dir.write("mine.ini", "old\n");
  ::chmod(mine.c_str(), 0644);
  struct stat before;
  ASSERT_EQ(::stat(mine.c_str(), &before), 0);
  auto theirs = dir.file("theirs.ini");
  dir.write("theirs.ini", "theirs\n");
  ::chmod(theirs.c_str(), 0666);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  std::filesystem::create_symlink(mine, dir.file("link.ini"));
  std::filesystem::create_directory(dir.file("folder"));
  ::mkfifo(dir.file("fifo").c_str(), 0600);

  struct Case {
    const char* name;
    std::string refusal;  // empty: written
  } cases[] = {
      {"new.ini", ""},
      {"mine.ini", ""},
      {"link.ini", "is a link; not written"},
      {"folder", "is not a plain file with one link; not written"},
      {"fifo", "is not a plain file with one link; not written"},
      {"theirs.ini", root ? "belongs to another user (uid 65534); not written" : ""},
  };
  for (const auto& c : cases) {
    auto p = dir.file(c.name);
    auto r = write_secret_file(p, "secret=x\n");
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      struct stat st;
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(dir.read(c.name), "secret=x\n");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), p.string() + " " + c.refusal);
    }
  }
  struct stat after;
  ASSERT_EQ(::stat(mine.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written into
  if (root) {
    EXPECT_EQ(dir.read("theirs.ini"), "theirs\n");
    // Root through pkexec for that user (the tray's elevated export): replaced, and still theirs.
    ::setenv("PKEXEC_UID", "65534", 1);
    auto r = write_secret_file(theirs, "secret=y\n");
    ::unsetenv("PKEXEC_UID");
    ASSERT_TRUE(r) << r.error();
    struct stat st;
    ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.read("theirs.ini"), "secret=y\n");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.ini")));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace tovmira
