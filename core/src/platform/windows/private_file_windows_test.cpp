#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <iterator>
#include <vector>

#include "fakes/file_os_recorder.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/encoding.hpp"
#include "platform/private_file.hpp"
#include "platform/windows/security.hpp"

namespace tovmira {
namespace {

std::string dacl_text(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS)
    return "(none)";
  wchar_t* text = nullptr;
  std::string out = "(no text)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    std::wstring w = text;
    out.assign(w.begin(), w.end());
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

TEST(PrivateFileWindows, ExportIsForItsOwnerAlone) {
  const std::wstring me = current_user_sid_text();
  ASSERT_FALSE(me.empty());
  const std::string me8(me.begin(), me.end());
  EXPECT_EQ(owner_only_sddl(me), L"O:" + me + L"D:P(A;;FA;;;" + me + L")");
  Sddl sd(owner_only_sddl(me));
  ASSERT_TRUE(sd.ok());

  testing::TempDataDir tmp;
  // Wine makes every list up from the Unix mode; a system that keeps lists shows ours.
  const std::string protected_list = "D:P(A;;FA;;;" + me8 + ")";
  ASSERT_TRUE(write_secret_file(tmp.file("new.txt"), "secret=1\n"));
  EXPECT_EQ(tmp.read("new.txt"), "secret=1\n");
  const bool kept = dacl_text(tmp.file("new.txt")) == protected_list;

  // An existing file of this user, open to everyone: a new file with the owner's list takes its
  // name; a handle opened on the old one earlier (with WRITE_DAC, say) never sees the new text.
  {
    Sddl open(L"D:P(A;;FA;;;WD)");
    SECURITY_ATTRIBUTES sa{sizeof sa, open.get(), FALSE};
    HANDLE h = CreateFileW(tmp.file("old.txt").c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    WriteFile(h, "a much longer old text\n", 23, &n, nullptr);
    CloseHandle(h);
  }
  HANDLE earlier = CreateFileW(tmp.file("old.txt").c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(earlier, INVALID_HANDLE_VALUE);
  // Replaced, or refused while the old one is open (as Wine and older Windows do): either way
  // never written in place.
  (void)write_secret_file(tmp.file("old.txt"), "secret=2\n");
  char buf[64] = {};
  DWORD got = 0;
  ReadFile(earlier, buf, sizeof buf, &got, nullptr);
  CloseHandle(earlier);
  EXPECT_EQ(std::string(buf, got), "a much longer old text\n");
  {
    testing::FileOsRecorder rec;
    auto w = write_secret_file(tmp.file("old.txt"), "secret=2\n");
    ASSERT_TRUE(w) << w.error();
    std::vector<std::wstring> made;
    for (const auto& c : rec.calls)
      if (c.what == L"file" && c.disposition == CREATE_NEW) made.push_back(c.sddl);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0], owner_only_sddl(me));
  }
  EXPECT_EQ(tmp.read("old.txt"), "secret=2\n");
  if (kept) {
    EXPECT_EQ(dacl_text(tmp.file("old.txt")), protected_list);
  }
  std::filesystem::directory_iterator it(tmp.path());
  EXPECT_EQ(std::distance(begin(it), end(it)), 2) << "a temporary file was left behind";

  // A second name of the same file is refused, and the file is left as it was.
  ASSERT_TRUE(CreateHardLinkW(tmp.file("hard.txt").c_str(), tmp.file("old.txt").c_str(), nullptr));
  auto r = write_secret_file(tmp.file("hard.txt"), "secret=3\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is not a plain file with one link; not written"), std::string::npos) << r.error();
  EXPECT_EQ(tmp.read("old.txt"), "secret=2\n");
}

// Another user's file (Wine shows one owner only: the owner is shown through the seam) is
// refused before anything of it changes.
TEST(PrivateFileWindows, ExportRefusesAnotherUsersFile) {
  testing::TempDataDir tmp;
  tmp.write("theirs.txt", "theirs");
  testing::FileOsRecorder rec;
  file_os().get_security = [](HANDLE, PSECURITY_DESCRIPTOR* sd) -> DWORD {
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;S-1-5-21-1-2-3-1001)",
                                                         SDDL_REVISION_1, sd, nullptr);
    return ERROR_SUCCESS;
  };
  auto r = write_secret_file(tmp.file("theirs.txt"), "secret=1\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path_to_utf8(tmp.file("theirs.txt")) + " belongs to another user; not written");
  EXPECT_EQ(tmp.read("theirs.txt"), "theirs");
  for (const auto& c : rec.calls) {
    EXPECT_NE(c.what, L"set");
    EXPECT_NE(c.disposition, static_cast<DWORD>(CREATE_NEW));
  }
}

}  // namespace
}  // namespace tovmira
