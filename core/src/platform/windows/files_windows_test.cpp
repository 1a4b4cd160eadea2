#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "fakes/temp_data_dir.hpp"
#include "foundations/encoding.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "platform/windows/security.hpp"

namespace tovmira {
namespace {

// The object's owner and list as SDDL, read through an open handle.
std::wstring security_of(const std::filesystem::path& p, SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION) {
  HANDLE h = CreateFileW(p.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return L"(cannot open)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD r = GetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  if (r != ERROR_SUCCESS) return L"(no descriptor)";
  wchar_t* text = nullptr;
  std::wstring out = L"(no text)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// SYSTEM and Administrators, and the test's user when it does not run as an administrator.
std::wstring service_only(const wchar_t* flags) {
  std::wstring f = flags;
  std::wstring out = L"(A;" + f + L";FA;;;SY)(A;" + f + L";FA;;;BA)";
  if (!is_administrator()) out += L"(A;" + f + L";FA;;;" + current_user_sid_text() + L")";
  return out;
}

void make_with(const std::filesystem::path& p, const wchar_t* sddl, bool folder) {
  Sddl sd(sddl);
  ASSERT_TRUE(sd.ok());
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  if (folder) {
    ASSERT_TRUE(CreateDirectoryW(p.c_str(), &sa));
    return;
  }
  HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, "planted", 7, &n, nullptr);
  CloseHandle(h);
}

// Wine makes every file's list up from its Unix mode: there only the descriptors that the
// code builds can be checked, not what a file carries afterwards.
bool system_keeps_descriptors(const std::filesystem::path& dir) {
  const auto probe = dir / "probe";
  make_with(probe, L"D:P(A;;FA;;;SY)", false);
  bool kept = security_of(probe) == L"D:P(A;;FA;;;SY)";
  DeleteFileW(probe.c_str());
  return kept;
}

TEST(FilesWindows, DescriptorsKeepUsersOut) {
  const std::wstring me = is_administrator() ? L"" : L"(A;;FA;;;" + current_user_sid_text() + L")";
  EXPECT_EQ(narrow(data_folder_sddl(false)), narrow(L"D:PAI" + service_only(L"OICI")));
  EXPECT_EQ(narrow(data_folder_sddl(true)), narrow(L"O:BAD:PAI" + service_only(L"OICI")));
  EXPECT_EQ(narrow(data_file_sddl(true, false)), narrow(L"O:BAD:P" + service_only(L"")));
  EXPECT_EQ(narrow(data_file_sddl(false, true)), narrow(L"D:P" + service_only(L"") + L"(A;;FR;;;IU)"));
  if (!is_administrator()) GTEST_SKIP() << "the running user is in every list";
  constexpr DWORD ANY = FILE_ALL_ACCESS;
  constexpr DWORD WRITES = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;
  for (const auto& sddl : {data_folder_sddl(true), data_file_sddl(true, false)}) {
    Sddl sd(sddl);
    ASSERT_TRUE(sd.ok()) << narrow(sddl);
    EXPECT_FALSE(grants_to_users(sd.dacl(), sd.owner(), ANY)) << narrow(sddl);
  }
  Sddl token(data_file_sddl(true, true));
  ASSERT_TRUE(token.ok());
  EXPECT_TRUE(grants_to_users(token.dacl(), token.owner(), FILE_READ_DATA));
  EXPECT_FALSE(grants_to_users(token.dacl(), token.owner(), WRITES));
}

TEST(FilesWindows, NewDataFolder) {
  testing::TempDataDir tmp;
  const auto dir = tmp.path() / "ProgramData" / "TovmiraVPNRera";
  ASSERT_TRUE(ensure_data_dir(dir));
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  if (!system_keeps_descriptors(tmp.path())) GTEST_SKIP() << "this system keeps no descriptors";
  EXPECT_EQ(narrow(security_of(dir)), narrow(data_folder_sddl(false)));
}

TEST(FilesWindows, PlantedTemporaryFilesAreNotReused) {
  testing::TempDataDir tmp;
  const bool kept = system_keeps_descriptors(tmp.path());
  // Planted beforehand, open to everyone: removed and made anew, never written through.
  make_with(tmp.file("config.tmp"), L"D:P(A;;FA;;;WD)", false);
  ASSERT_TRUE(write_file_replace(tmp.file("config.tmp"), tmp.file("config.ini"), "a=1\n"));
  EXPECT_EQ(tmp.read("config.ini"), "a=1\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("config.tmp")));
  if (kept) {
    EXPECT_EQ(narrow(security_of(tmp.file("config.ini"))), narrow(data_file_sddl(false, false)));
  }

  make_with(tmp.file("ipc.token.tmp"), L"D:P(A;;FA;;;WD)", false);
  ASSERT_TRUE(write_file_replace_readable(tmp.file("ipc.token.tmp"), tmp.file("ipc.token"), "t0ken"));
  EXPECT_EQ(tmp.read("ipc.token"), "t0ken");
  if (kept) {
    EXPECT_EQ(narrow(security_of(tmp.file("ipc.token"))), narrow(data_file_sddl(false, true)));
  }

  // One held open by someone else cannot be removed: the write fails, the target stays.
  HANDLE held = CreateFileW(tmp.file("config.tmp").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(write_file_replace(tmp.file("config.tmp"), tmp.file("config.ini"), "a=2\n"));
  CloseHandle(held);
  EXPECT_EQ(tmp.read("config.ini"), "a=1\n");
}

TEST(FilesWindows, LockFiles) {
  testing::TempDataDir tmp;
  if (!system_keeps_descriptors(tmp.path())) GTEST_SKIP() << "this system keeps no descriptors";
  for (const char* name : {"config.lock", "network.lock"}) {
    auto lock = FileLock::acquire(tmp.file(name), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock) << lock.error().text;
    EXPECT_EQ(narrow(security_of(tmp.file(name))), narrow(data_file_sddl(false, false))) << name;
  }
}

// A second name of a file outside, planted in the folder, keeps the rights it had.
TEST(FilesWindows, DaemonStartLeavesPlantedLinksAlone) {
  testing::TempDataDir tmp;
  const auto dir = tmp.path() / "old";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  tmp.write("outside.txt", "x");
  make_with(dir / "config.ini", L"D:P(A;;FA;;;BU)", false);
  ASSERT_TRUE(CreateHardLinkW((dir / "tovmira.log").c_str(), tmp.file("outside.txt").c_str(), nullptr));
  auto mended = protect_data_dir(dir);
  ASSERT_FALSE(mended);
  EXPECT_EQ(mended.error(), "cannot protect the data folder: " + path_to_utf8(dir / "tovmira.log") +
                                " is a link or not a plain file; left as it is");
  if (!system_keeps_descriptors(tmp.path())) GTEST_SKIP() << "this system keeps no descriptors";
  EXPECT_EQ(narrow(security_of(dir / "config.ini")), narrow(data_file_sddl(false, false)));
}

TEST(FilesWindows, DaemonStartMendsAnOpenFolder) {
  testing::TempDataDir tmp;
  const auto dir = tmp.path() / "old";
  // As an older version left it: ProgramData's list, with files that users may write.
  make_with(dir, L"D:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)", true);
  make_with(dir / "ipc.token", L"D:P(A;;FA;;;BU)", false);
  make_with(dir / "config.lock", L"D:P(A;;FA;;;WD)", false);
  auto mended = protect_data_dir(dir);
  ASSERT_TRUE(mended) << mended.error();
  if (!system_keeps_descriptors(tmp.path())) GTEST_SKIP() << "this system keeps no descriptors";
  const SECURITY_INFORMATION both = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  const bool admin = is_administrator();
  EXPECT_EQ(narrow(security_of(dir, admin ? both : DACL_SECURITY_INFORMATION)), narrow(data_folder_sddl(admin)));
  for (const char* name : {"ipc.token", "config.lock"})
    EXPECT_EQ(narrow(security_of(dir / name, admin ? both : DACL_SECURITY_INFORMATION)),
              narrow(data_file_sddl(admin, false)))
        << name;
}

}  // namespace
}  // namespace tovmira
