#include "platform/private_file.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/process_info.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

namespace {

constexpr std::size_t OWNED_FILE_MAX = 1 << 20;
constexpr DWORD WRITE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

std::wstring wide(const std::filesystem::path& p) { return p.wstring(); }

// False with GetLastError set when a write fails.
bool write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = data.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(data.size());
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return false;
    data.remove_prefix(n);
  }
  return true;
}

bool is_link(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return true;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0;
}

bool sid_equals(PSID sid, const std::string& raw) {
  return !raw.empty() && IsValidSid(sid) && GetLengthSid(sid) == raw.size() &&
         EqualSid(sid, const_cast<char*>(raw.data())) != 0;
}

// Accounts that may own and write the file: this user, Administrators, SYSTEM, and the
// owner placeholders of inherited entries.
bool trusted(PSID sid, const std::string& me) {
  return sid_equals(sid, me) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinCreatorOwnerSid) ||
         IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
}

OwnedReadFailure refused(const std::filesystem::path& p, std::string_view why) {
  return {OwnedReadError::refused, strf("{} {}", path_to_utf8(p), why)};
}

}  // namespace

bool append_private_file(const std::filesystem::path& path, std::string_view data) {
  // Owner, Administrators and SYSTEM only; nothing inherited.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FA;;;BA)(A;;FA;;;SY)",
                                                            SDDL_REVISION_1, &sd, nullptr))
    return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  Handle f{CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, &sa, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  LocalFree(sd);
  return f.h != INVALID_HANDLE_VALUE && !is_link(f.h) && write_all(f.h, data);
}

std::expected<std::string, OwnedReadFailure> read_owned_file(const std::filesystem::path& path) {
  Handle f{CreateFileW(wide(path).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return std::unexpected(OwnedReadFailure{OwnedReadError::not_found, path_to_utf8(path) + " does not exist"});
    return std::unexpected(OwnedReadFailure{OwnedReadError::other, strf("{}: error {}", path_to_utf8(path), e)});
  }
  if (is_link(f.h)) return std::unexpected(refused(path, "is a link or not a plain file"));

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(f.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return std::unexpected(refused(path, "has no readable security information"));
  std::string me = current_user_sid();
  std::string why;
  if (!owner || !trusted(owner, me)) {
    why = "belongs to another user";
  } else if (!dacl) {
    why = "may be written by anyone";
  } else {
    for (DWORD i = 0; i < dacl->AceCount && why.empty(); ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* hdr = static_cast<ACE_HEADER*>(ace);
      if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE || (hdr->AceFlags & INHERIT_ONLY_ACE)) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & WRITE_RIGHTS) && !trusted(&allowed->SidStart, me)) why = "may be written by other users";
    }
  }
  LocalFree(sd);
  if (!why.empty()) return std::unexpected(refused(path, why));

  std::string out;
  char buf[8192];
  DWORD n = 0;
  while (ReadFile(f.h, buf, sizeof buf, &n, nullptr) && n > 0) {
    out.append(buf, n);
    if (out.size() > OWNED_FILE_MAX) return std::unexpected(refused(path, "is too large"));
  }
  return out;
}

std::expected<void, std::string> write_secret_file(const std::filesystem::path& path, std::string_view data) {
  const std::string p = path_to_utf8(path);
  auto fail = [&p](DWORD e) { return std::unexpected(strf("{}: error {}", p, static_cast<unsigned long>(e))); };
  // Readable by this user alone, as Linux gives 0600; nothing inherited from the folder.
  const std::wstring me = current_user_sid_text();
  Sddl sd(owner_only_sddl(me));
  if (me.empty() || !sd.ok()) return std::unexpected(strf("{}: the running user's account is unknown; not written", p));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  // The link itself is opened, never its target; a link found is refused below.
  Handle f{CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) return fail(e);
    f.h = CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC, 0, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) return fail(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f.h, &info)) return fail(GetLastError());
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) || info.nNumberOfLinks != 1)
      return std::unexpected(strf("{} is not a plain file with one link; not written", p));
    // The old rights go before any secret is written; a file that keeps them is left alone.
    DWORD r = SetSecurityInfo(f.h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, sd.dacl(), nullptr);
    if (r != ERROR_SUCCESS)
      return std::unexpected(
          strf("{} cannot be made private to its owner ({}); not written", p, system_message_text(r, 0)));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR now = nullptr;
    if (GetSecurityInfo(f.h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &now) !=
        ERROR_SUCCESS)
      return std::unexpected(strf("{} has no readable owner; not written", p));
    // Its owner may always give the rights back to itself.
    bool mine = owner && (EqualSid(owner, sd.owner()) ||
                          (is_administrator() && IsWellKnownSid(owner, WinBuiltinAdministratorsSid)));
    LocalFree(now);
    if (!mine) return std::unexpected(strf("{} belongs to another user; not written", p));
    if (!SetEndOfFile(f.h)) return fail(GetLastError());
  }
  if (!write_all(f.h, data)) return fail(GetLastError());
  return {};
}

}  // namespace tovmira
