#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "fakes/file_os_recorder.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/log.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/private_file.hpp"
#include "platform/process_info.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/tray_group.hpp"
#include "service/daemon.hpp"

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

// Why a descriptor handed to the system lets in anyone but SYSTEM, Administrators and the
// test's own user (`reader` may read, nothing more); empty when it keeps them out.
std::string lets_others_in(const std::wstring& sddl, const std::wstring& reader = {}) {
  Sddl sd(sddl);
  if (!sd.ok()) return "no descriptor: " + narrow(sddl);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorControl(sd.get(), &control, &revision) || !(control & SE_DACL_PROTECTED))
    return "takes the rights of the folder above: " + narrow(sddl);
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present || !dacl)
    return "no list, everyone has full control: " + narrow(sddl);
  if (dacl->AceCount == 0) return "an empty list, the service itself is shut out: " + narrow(sddl);
  const std::string me = current_user_sid();
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return "unreadable entry";
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return "an entry of another type: " + narrow(sddl);
    PSID who = &allowed->SidStart;
    if (IsWellKnownSid(who, WinLocalSystemSid) || IsWellKnownSid(who, WinBuiltinAdministratorsSid)) continue;
    if (!me.empty() && EqualSid(who, const_cast<char*>(me.data()))) continue;
    wchar_t* text = nullptr;
    std::wstring name;
    if (ConvertSidToStringSidW(who, &text)) {
      name = text;
      LocalFree(text);
    }
    if (!reader.empty() && name == reader && allowed->Mask == FILE_GENERIC_READ) continue;
    return "grants to " + narrow(name) + ": " + narrow(sddl);
  }
  return {};
}

// A self-relative descriptor from SDDL; "NO_ACCESS_CONTROL" gives no list at all (which
// Wine's parser turns into an empty one).
std::vector<BYTE> descriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR parsed = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &parsed, nullptr)) return {};
  std::vector<BYTE> out(static_cast<const BYTE*>(parsed), static_cast<const BYTE*>(parsed) + GetSecurityDescriptorLength(parsed));
  if (sddl.find(L"NO_ACCESS_CONTROL") != std::wstring::npos) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(parsed, &owner, &defaulted);
    SECURITY_DESCRIPTOR abs;
    InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&abs, owner, FALSE);
    SetSecurityDescriptorDacl(&abs, TRUE, nullptr, FALSE);
    DWORD len = 0;
    MakeSelfRelativeSD(&abs, nullptr, &len);
    out.assign(len, 0);
    if (!MakeSelfRelativeSD(&abs, out.data(), &len)) out.clear();
  }
  LocalFree(parsed);
  return out;
}

// The made or opened calls that named `path` and handed a descriptor over.
std::vector<std::wstring> descriptors_for(const testing::FileOsRecorder& rec, const std::filesystem::path& p) {
  std::vector<std::wstring> out;
  for (const auto& c : rec.on(p.wstring()))
    if (c.sddl != L"(none)") out.push_back(c.sddl);
  return out;
}

// A group made up for the tray's readers: Wine has no local groups.
struct FakeTrayGroup {
  GroupOs saved = group_os();
  explicit FakeTrayGroup(std::wstring sid) {
    group_os().account_sid = [sid](const std::wstring&, bool group) { return group ? sid : std::wstring(); };
  }
  ~FakeTrayGroup() { group_os() = saved; }
};

TEST(FilesWindows, NewDataFolderHasAListOfItsOwn) {
  testing::TempDataDir tmp;
  const auto dir = tmp.path() / "ProgramData" / "TovmiraVPNRera";
  testing::FileOsRecorder rec;
  ASSERT_TRUE(ensure_data_dir(dir));
  ASSERT_TRUE(std::filesystem::is_directory(dir));
  const auto made = descriptors_for(rec, dir);
  ASSERT_EQ(made.size(), 1u) << "the folder was made without a descriptor of its own";
  EXPECT_EQ(lets_others_in(made[0]), "");
  // Its files take the list: inherited by files and folders made inside.
  EXPECT_NE(made[0].find(L"(A;OICI;FA;;;SY)"), std::wstring::npos) << narrow(made[0]);
  if (system_keeps_descriptors(tmp.path())) {
    EXPECT_EQ(narrow(security_of(dir)), narrow(data_folder_sddl(false)));
  }
}

TEST(FilesWindows, PlantedTemporaryFilesAreNotReused) {
  testing::TempDataDir tmp;
  const bool kept = system_keeps_descriptors(tmp.path());
  // Planted beforehand, open to everyone: removed and made anew, never written through.
  make_with(tmp.file("config.tmp"), L"D:P(A;;FA;;;WD)", false);
  {
    testing::FileOsRecorder rec;
    ASSERT_TRUE(write_file_replace(tmp.file("config.tmp"), tmp.file("config.ini"), "a=1\n"));
    const auto calls = rec.on(tmp.file("config.tmp").wstring());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].disposition, static_cast<DWORD>(CREATE_NEW)) << "an existing temporary file was opened";
    EXPECT_EQ(lets_others_in(calls[0].sddl), "");
  }
  EXPECT_EQ(tmp.read("config.ini"), "a=1\n");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("config.tmp")));
  if (kept) {
    EXPECT_EQ(narrow(security_of(tmp.file("config.ini"))), narrow(data_file_sddl(false)));
  }

  // A second name of a file outside: the name goes, the file outside keeps its text.
  tmp.write("outside.txt", "keep");
  ASSERT_TRUE(CreateHardLinkW(tmp.file("config.tmp").c_str(), tmp.file("outside.txt").c_str(), nullptr));
  ASSERT_TRUE(write_file_replace(tmp.file("config.tmp"), tmp.file("config.ini"), "a=2\n"));
  EXPECT_EQ(tmp.read("outside.txt"), "keep");
  EXPECT_EQ(tmp.read("config.ini"), "a=2\n");

  // One held open by someone else cannot be removed: the write fails, the target stays.
  HANDLE held = CreateFileW(tmp.file("config.tmp").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(write_file_replace(tmp.file("config.tmp"), tmp.file("config.ini"), "a=3\n"));
  CloseHandle(held);
  EXPECT_EQ(tmp.read("config.ini"), "a=2\n");
}

TEST(FilesWindows, TokenIsForTheTrayGroupOnly) {
  testing::TempDataDir tmp;
  const std::wstring group = L"S-1-5-21-7-7-7-1009";
  FakeTrayGroup fake(group);
  make_with(tmp.file("ipc.token.tmp"), L"D:P(A;;FA;;;WD)", false);
  testing::FileOsRecorder rec;
  ASSERT_TRUE(write_file_replace_readable(tmp.file("ipc.token.tmp"), tmp.file("ipc.token"), "t0ken"));
  EXPECT_EQ(tmp.read("ipc.token"), "t0ken");
  const auto made = descriptors_for(rec, tmp.file("ipc.token.tmp"));
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(lets_others_in(made[0], group), "");
  EXPECT_NE(made[0].find(L"(A;;FR;;;" + group + L")"), std::wstring::npos) << narrow(made[0]);
  if (system_keeps_descriptors(tmp.path())) {
    EXPECT_EQ(narrow(security_of(tmp.file("ipc.token"))), narrow(data_file_sddl(false, group)));
  }
}

TEST(FilesWindows, AReaderWhoHoldsTheTokenDoesNotStopItsReplacement) {
  testing::TempDataDir tmp;
  const std::wstring group = L"S-1-5-21-7-7-7-1009";
  FakeTrayGroup fake(group);
  tmp.write("ipc.token", "old token");
  // As a C runtime's reader opens it: shared for reading and writing, not for deletion.
  HANDLE reader = CreateFileW(tmp.file("ipc.token").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  testing::FileOsRecorder rec;
  auto w = write_file_replace_readable(tmp.file("ipc.token.tmp"), tmp.file("ipc.token"), "new");
  EXPECT_TRUE(w) << w.error().text;
  char buf[32] = {};
  DWORD n = 0;
  ReadFile(reader, buf, sizeof buf, &n, nullptr);
  CloseHandle(reader);
  EXPECT_EQ(std::string(buf, n), "new");
  EXPECT_EQ(tmp.read("ipc.token"), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("ipc.token.tmp")));
  // Written in place, the old file gets the token's list first.
  std::vector<std::wstring> set;
  for (const auto& c : rec.calls)
    if (c.what == L"set") set.push_back(c.sddl);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(lets_others_in(set[0], group), "");

  // Held open at a second name of a file outside, it is not written in place.
  std::filesystem::remove(tmp.file("ipc.token"));
  tmp.write("outside.txt", "keep");
  ASSERT_TRUE(CreateHardLinkW(tmp.file("ipc.token").c_str(), tmp.file("outside.txt").c_str(), nullptr));
  reader = CreateFileW(tmp.file("ipc.token").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(write_file_replace_readable(tmp.file("ipc.token.tmp"), tmp.file("ipc.token"), "newer"));
  CloseHandle(reader);
  EXPECT_EQ(tmp.read("outside.txt"), "keep");
}

TEST(FilesWindows, LockFilesHaveTheServicesList) {
  testing::TempDataDir tmp;
  const bool kept = system_keeps_descriptors(tmp.path());
  for (const char* name : {"config.lock", "network.lock"}) {
    testing::FileOsRecorder rec;
    auto lock = FileLock::acquire(tmp.file(name), std::chrono::milliseconds(0));
    ASSERT_TRUE(lock) << lock.error().text;
    const auto made = descriptors_for(rec, tmp.file(name));
    ASSERT_EQ(made.size(), 1u) << name << " was made without a list";
    EXPECT_EQ(lets_others_in(made[0]), "") << name;
    if (kept) {
      EXPECT_EQ(narrow(security_of(tmp.file(name))), narrow(data_file_sddl(false))) << name;
    }
  }
}

// Each way the daemon writes a file of its folder, at a name that is a second name of a file
// outside: refused, and the file outside keeps its text.
TEST(FilesWindows, TheDaemonNeverWritesThroughALink) {
  testing::TempDataDir tmp;
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&)> write;
  } cases[] = {
      {"tovmira.log", [](const auto& p) { return AppendFile::open(p).has_value(); }},
      {"network.pid", [](const auto& p) { return write_file_private(p, "123\n").has_value(); }},
      {"node.id", [](const auto& p) { return write_file_private(p, "00").has_value(); }},
      {"revert.state", [](const auto& p) { return append_private_file(p, "x\n"); }},
      {"config.lock", [](const auto& p) { return FileLock::acquire(p, std::chrono::milliseconds(0)).has_value(); }},
      {"config.ini", [](const auto& p) { return read_file(p).has_value(); }},
  };
  for (const auto& c : cases) {
    tmp.write("outside.txt", "keep");
    ASSERT_TRUE(CreateHardLinkW(tmp.file(c.name).c_str(), tmp.file("outside.txt").c_str(), nullptr)) << c.name;
    EXPECT_FALSE(c.write(tmp.file(c.name))) << c.name;
    EXPECT_EQ(tmp.read("outside.txt"), "keep") << c.name;
    std::filesystem::remove(tmp.file(c.name));
  }
  // A reparse point (a link Wine cannot make) is refused as it opens.
  FileOs saved = file_os();
  file_os().info = [real = saved.info](HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
    BOOL ok = real(h, info);
    info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return ok;
  };
  tmp.write("network.pid", "1\n");
  auto w = write_file_private(tmp.file("network.pid"), "123\n");
  file_os() = saved;
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, path_to_utf8(tmp.file("network.pid")) + " is a link or not a plain file");
  EXPECT_EQ(tmp.read("network.pid"), "1\n");
}

// What the daemon's start reads of its folder: its owner and list, and what the handle is.
struct FolderSeen {
  DWORD extra_attributes = 0;
  std::wstring sddl;  // empty: the real one
};

// A folder as someone may have made it before the service: its owner and list are shown to
// the code through the seam (Wine has only one owner), the planted file in it is real.
TEST(FilesWindows, AFolderMadeByAnotherIsSetAsideAndMadeAnew) {
  const std::wstring me = current_user_sid_text();
  struct Case {
    const char* what;
    FolderSeen seen;
    bool aside;
  } cases[] = {
      {"the service's", {0, L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}, false},
      {"made by this user", {0, L"O:" + me + L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;" + me + L")"}, false},
      {"owned by a user", {0, L"O:S-1-5-21-1-2-3-1001D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}, true},
      {"open to users", {0, L"O:BAD:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;DCLCRPCR;;;BU)"}, true},
      {"a user inherits rights", {0, L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICIIO;FA;;;S-1-5-21-1-2-3-1001)"}, true},
      {"no list", {0, L"O:BAD:NO_ACCESS_CONTROL"}, true},
      {"a junction", {FILE_ATTRIBUTE_REPARSE_POINT, L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}, true},
  };
  for (const auto& c : cases) {
    testing::TempDataDir tmp;
    const auto dir = tmp.path() / "TovmiraVPNRera";
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    { std::ofstream(dir / "ipc.token") << "planted"; }
    FileOs saved = file_os();
    testing::FileOsRecorder rec;
    file_os().get_security = [&c](HANDLE, PSECURITY_DESCRIPTOR* sd) -> DWORD {
      const auto bytes = descriptor(c.seen.sddl);
      if (bytes.empty()) return ERROR_INVALID_PARAMETER;
      *sd = LocalAlloc(LMEM_FIXED, bytes.size());
      std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(*sd));
      return ERROR_SUCCESS;
    };
    file_os().info = [&c, real = saved.info](HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
      BOOL ok = real(h, info);
      info->dwFileAttributes |= c.seen.extra_attributes;
      return ok;
    };
    auto r = protect_data_dir(dir);
    file_os().get_security = saved.get_security;
    file_os().info = saved.info;
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    std::vector<std::filesystem::path> beside;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      if (e.path() != dir) beside.push_back(e.path());
    if (!c.aside) {
      EXPECT_EQ(*r, "") << c.what;
      // One an administrator made for themselves goes to Administrators, whom the service trusts.
      std::vector<std::wstring> owners;
      for (const auto& call : rec.calls)
        if (call.what == L"set") owners.push_back(call.sddl);
      if (c.seen.sddl.starts_with(L"O:BA") || !is_administrator()) {
        EXPECT_TRUE(owners.empty()) << c.what;
      } else {
        EXPECT_EQ(owners, std::vector<std::wstring>{L"O:BA"}) << c.what;
      }
      EXPECT_TRUE(beside.empty()) << c.what;
      EXPECT_TRUE(std::filesystem::exists(dir / "ipc.token")) << c.what;
      continue;
    }
    ASSERT_EQ(beside.size(), 1u) << c.what;
    EXPECT_TRUE(std::filesystem::exists(beside[0] / "ipc.token")) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << c.what;
    EXPECT_TRUE(r->starts_with("the data folder " + path_to_utf8(dir) + " ")) << *r;
    EXPECT_NE(r->find(": moved to " + path_to_utf8(beside[0]) + " and made anew"), std::string::npos) << *r;
    const auto made = descriptors_for(rec, dir);
    ASSERT_EQ(made.size(), 1u) << c.what;
    EXPECT_EQ(lets_others_in(made[0]), "") << c.what;
  }
}

// A user's folder that cannot be moved: Windows does not rename a folder while a file in it
// is open.
struct UnmovableForeignFolder {
  FileOs saved = file_os();
  UnmovableForeignFolder() {
    file_os().get_security = [](HANDLE, PSECURITY_DESCRIPTOR* sd) -> DWORD {
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:S-1-5-21-1-2-3-1001D:PAI(A;OICI;FA;;;WD)",
                                                           SDDL_REVISION_1, sd, nullptr);
      return ERROR_SUCCESS;
    };
    file_os().move = [](const wchar_t*, const wchar_t*, DWORD) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    };
  }
  ~UnmovableForeignFolder() { file_os() = saved; }
};

// Then nothing of it is used.
TEST(FilesWindows, AFolderThatCannotBeSetAsideIsRefused) {
  testing::TempDataDir tmp;
  const auto dir = tmp.path() / "TovmiraVPNRera";
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  UnmovableForeignFolder seen;
  auto r = protect_data_dir(dir);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("the data folder " + path_to_utf8(dir) +
                                    " belongs to another account and cannot be moved aside ("))
      << r.error();
}

// Nothing of a folder that could not be set right is used, not even for the log.
TEST(FilesWindows, TheDaemonDoesNotStartInAFolderItCannotSetRight) {
  testing::TempDataDir tmp;
  std::optional<UnmovableForeignFolder> seen(std::in_place);
  const int rc = daemon_main();
  seen.reset();
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(log_history().back().find("cannot start: the data folder " + path_to_utf8(tmp.path()) +
                                        " belongs to another account and cannot be moved aside (") != std::string::npos)
      << log_history().back();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(FilesWindows, AForeignFolderIsToldApart) {
  const std::string me = current_user_sid();
  struct Case {
    DWORD attributes;
    const wchar_t* sddl;
    const char* why;  // empty: the service's
  } cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, L"O:SYD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", ""},
      {FILE_ATTRIBUTE_DIRECTORY, L"O:BAD:PAI(A;OICI;FA;;;SY)(D;OICI;FA;;;WD)(A;OICIIO;FA;;;CO)", ""},
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, L"O:SYD:PAI(A;OICI;FA;;;SY)", "is a link (reparse point)"},
      {FILE_ATTRIBUTE_NORMAL, L"O:SYD:PAI(A;OICI;FA;;;SY)", "is not a folder"},
      {FILE_ATTRIBUTE_DIRECTORY, L"O:WDD:PAI(A;OICI;FA;;;SY)", "belongs to another account"},
      {FILE_ATTRIBUTE_DIRECTORY, L"O:SYD:NO_ACCESS_CONTROL", "lets everyone in"},
      {FILE_ATTRIBUTE_DIRECTORY, L"O:SYD:PAI(A;OICI;FA;;;SY)(A;;0x1200a9;;;IU)", "lets other accounts in"},
  };
  for (const auto& c : cases) {
    auto sd = descriptor(c.sddl);
    ASSERT_FALSE(sd.empty()) << narrow(c.sddl);
    auto why = foreign_data_folder(c.attributes, sd.data(), const_cast<char*>(me.data()));
    EXPECT_EQ(why.value_or(""), c.why) << narrow(c.sddl);
  }
}

}  // namespace
}  // namespace tovmira
