#include "platform/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tovmira
