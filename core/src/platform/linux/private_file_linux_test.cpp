#include "platform/private_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes/temp_data_dir.hpp"
#include "platform/linux/secret_file.hpp"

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

// Who may own the folder and the file an export goes to: the user who runs it (for root
// through pkexec, the user who ran pkexec) or, for the folder, root.
TEST(SecretFile, OwnersOfTheFolderAndTheTarget) {
  const SecretFileOwners user{1000, false, {}}, via_pkexec{1000, true, {}}, root{0, false, {}},
      via_sudo{0, false, 1000};
  struct FolderCase {
    const char* what;
    SecretFileOwners who;
    uint32_t owner, mode;
    const char* problem;  // empty: accepted
  } folders[] = {
      {"the user's own", user, 1000, 040700, ""},
      {"root's", user, 0, 040755, ""},
      {"another user's", user, 1001, 040755, "belongs to another user (uid 1001)"},
      {"another user's, through pkexec", via_pkexec, 1001, 040700, "belongs to another user (uid 1001)"},
      {"the invoking user's, through pkexec", via_pkexec, 1000, 040700, ""},
      {"writable by others", user, 1000, 040777, "may be written by others"},
      {"a sticky shared one", user, 0, 041777, "may be written by others"},
      {"writable by the group", user, 1000, 040770, ""},
      {"root's, for root", root, 0, 040700, ""},
      {"a user's, for root", root, 1000, 040700, "belongs to another user (uid 1000)"},
      {"the sudo user's, through sudo", via_sudo, 1000, 040700, ""},
      {"another user's, through sudo", via_sudo, 1001, 040700, "belongs to another user (uid 1001)"},
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(secret_folder_problem(c.who, c.owner, c.mode).value_or(""), c.problem);
  }
  struct TargetCase {
    const char* what;
    SecretFileOwners who;
    uint32_t owner;
    bool replaced;
  } targets[] = {
      {"the user's own", user, 1000, true},
      {"another user's", user, 1001, false},
      {"root's, for root", root, 0, true},
      {"a user's, for root", root, 1000, false},
      {"the invoking user's, through pkexec", via_pkexec, 1000, true},
      {"root's, through pkexec", via_pkexec, 0, false},
      {"another user's, through pkexec", via_pkexec, 1001, false},
      {"the sudo user's, through sudo", via_sudo, 1000, false},
  };
  for (const auto& c : targets) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(!secret_target_problem(c.who, c.owner), c.replaced);
  }
}

bool any_tmp(const std::filesystem::path& folder) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.path().string().ends_with(".tmp")) return true;
  return false;
}

TEST(SecretFile, FolderNotThroughALinkNorWritableByOthers) {
  TempDataDir dir;
  std::filesystem::create_directory(dir.file("real"));
  std::filesystem::create_directory_symlink(dir.file("real"), dir.file("swapped"));
  auto r = write_secret_file(dir.file("swapped") / "out.ini", "secret=x\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), dir.file("swapped").string() + " is a link; " + (dir.file("swapped") / "out.ini").string() +
                           " not written");
  std::filesystem::create_directory(dir.file("open"));
  ::chmod(dir.file("open").c_str(), 01777);
  r = write_secret_file(dir.file("open") / "out.ini", "secret=x\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("may be written by others"), std::string::npos) << r.error();
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("real")));
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("open")));
}

// The folder was checked and opened; then someone puts a link in its place.
TEST(SecretFile, AFolderSwappedAfterTheCheckChangesNothing) {
  TempDataDir dir;
  std::filesystem::create_directory(dir.file("theirs"));
  std::filesystem::create_directory(dir.file("elsewhere"));
  dir.write("elsewhere/out.ini", "keep\n");
  int fd = ::open(dir.file("theirs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::rename(dir.file("theirs"), dir.file("moved"));
  std::filesystem::create_directory_symlink(dir.file("elsewhere"), dir.file("theirs"));
  auto r = write_secret_file_in(fd, "out.ini", "out.ini", "secret=x\n", secret_file_owners());
  ::close(fd);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dir.read("elsewhere/out.ini"), "keep\n");
  EXPECT_EQ(dir.read("moved/out.ini"), "secret=x\n");
  EXPECT_FALSE(any_tmp(dir.path()));
}

TEST(SecretFile, AFailedWriteLeavesNoTemporaryFile) {
  TempDataDir dir;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 8;  // the write of the text fails half-way
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_secret_file(dir.file("out.ini"), std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.ini")));
  EXPECT_FALSE(any_tmp(dir.path()));
}

}  // namespace
}  // namespace tovmira
