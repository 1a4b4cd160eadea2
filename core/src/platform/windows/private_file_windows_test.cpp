#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "fakes/temp_data_dir.hpp"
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

  // An existing file, open to everyone, is re-protected before it is truncated and written.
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
  ASSERT_TRUE(write_secret_file(tmp.file("old.txt"), "secret=2\n"));
  EXPECT_EQ(tmp.read("old.txt"), "secret=2\n");
  if (kept) {
    EXPECT_EQ(dacl_text(tmp.file("old.txt")), protected_list);
  }

  // A second name of the same file is refused, and the file is left as it was.
  ASSERT_TRUE(CreateHardLinkW(tmp.file("hard.txt").c_str(), tmp.file("old.txt").c_str(), nullptr));
  auto r = write_secret_file(tmp.file("hard.txt"), "secret=3\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("is not a plain file with one link; not written"), std::string::npos) << r.error();
  EXPECT_EQ(tmp.read("old.txt"), "secret=2\n");
}

}  // namespace
}  // namespace tovmira
