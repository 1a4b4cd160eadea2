#include "platform/private_file.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"
#include "platform/windows/files_os.hpp"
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
  Sddl sd(L"D:P(A;;FA;;;OW)(A;;FA;;;BA)(A;;FA;;;SY)");
  if (!sd.ok()) return false;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  auto opened = open_plain_file(path, FILE_APPEND_DATA, FILE_SHARE_READ, &sa, OPEN_ALWAYS);
  if (!opened) return false;
  Handle f{*opened};
  return write_all(f.h, data);
}

std::expected<std::string, OwnedReadFailure> read_owned_file(const std::filesystem::path& path) {
  auto opened = open_plain_file(path, GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING);
  if (!opened) {
    const DWORD e = opened.error().code;
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return std::unexpected(OwnedReadFailure{OwnedReadError::not_found, path_to_utf8(path) + " does not exist"});
    if (e == 0) return std::unexpected(refused(path, "is a link or not a plain file"));
    return std::unexpected(OwnedReadFailure{OwnedReadError::other, strf("{}: error {}", path_to_utf8(path), e)});
  }
  Handle f{*opened};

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
  // Readable by this user alone, as Linux gives 0600; nothing inherited from the folder.
  const std::wstring me = current_user_sid_text();
  Sddl sd(owner_only_sddl(me));
  if (me.empty() || !sd.ok()) return std::unexpected(strf("{}: the running user's account is unknown; not written", p));
  // What is there already is only looked at: another user's file is refused before anything
  // changes, and it is replaced, never rewritten, so no handle opened on it earlier reaches
  // the new text.
  if (auto old = open_plain_file(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING)) {
    Handle h{*old};
    PSECURITY_DESCRIPTOR now = nullptr;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    const bool readable = file_os().get_security(h.h, &now) == ERROR_SUCCESS &&
                          GetSecurityDescriptorOwner(now, &owner, &defaulted) && owner;
    // Its owner may always give the rights back to itself.
    const bool mine = readable && (EqualSid(owner, sd.owner()) ||
                                   (is_administrator() && IsWellKnownSid(owner, WinBuiltinAdministratorsSid)));
    if (now) LocalFree(now);
    if (!readable) return std::unexpected(strf("{} has no readable owner; not written", p));
    if (!mine) return std::unexpected(strf("{} belongs to another user; not written", p));
  } else if (old.error().code == 0) {
    return std::unexpected(strf("{} is not a plain file with one link; not written", p));
  } else if (old.error().code != ERROR_FILE_NOT_FOUND) {
    return std::unexpected(strf("{}: error {}", p, static_cast<unsigned long>(old.error().code)));
  }
  uint8_t raw[6];
  random_bytes(raw);
  std::filesystem::path tmp = path;
  tmp += path_from_utf8(strf(".{}.tmp", hex_encode(raw)));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  auto made = open_plain_file(tmp, GENERIC_WRITE, 0, &sa, CREATE_NEW);
  if (!made) return std::unexpected(strf("{}: error {}", path_to_utf8(tmp), static_cast<unsigned long>(made.error().code)));
  bool ok;
  {
    Handle f{*made};
    ok = write_all(f.h, data) && FlushFileBuffers(f.h);
  }
  const DWORD err = ok ? 0 : GetLastError();
  if (ok && file_os().move(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  // Still open elsewhere, the old file is left as it is rather than written in place.
  const DWORD e = ok ? GetLastError() : err;
  DeleteFileW(tmp.c_str());
  return std::unexpected(strf("{} cannot be replaced ({}); not written", p, system_message_text(e, 0)));
}

}  // namespace tovmira
