/*
 * Sets up the local group for users of the tray during an install and finds its SID for others to
 * use. prepare_tray_group creates the group, checks that its name resolves, then adds the user of
 * the current session. Account calls go through the one GroupOs that group_os() holds, so
 * replacing its functions changes what prepare_tray_group and tray_group_sid_text see.
 */
#include "platform/windows/tray_group.hpp"

#include <lm.h>
#include <sddl.h>
#include <wtsapi32.h>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/service_manager.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

namespace {
// Empty on failure as well as for an empty value. The buffer belongs to the WTS library and must
// go back through WTSFreeMemory, hence the copy.
std::wstring wts_text(DWORD session, WTS_INFO_CLASS what) {
  wchar_t* buf = nullptr;
  DWORD bytes = 0;
  std::wstring out;
  if (WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, what, &buf, &bytes) && buf) out = buf;
  if (buf) WTSFreeMemory(buf);
  return out;
}

// The group of this machine, never a domain's of the same name.
std::wstring qualified_group() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &n)) return TRAY_GROUP_NAME;
  // GetComputerNameW takes the buffer size with the terminator and gives back the length without
  // it, so n is now the exact length: "PC" gives PC\tovmira.
  return std::wstring(name, n) + L"\\" + TRAY_GROUP_NAME;
}

std::string narrow(const std::wstring& w) {
  return from_wide(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

std::string status_text(DWORD status) {
  std::string text = system_message_text(status, 0);
  return text.empty() ? strf("error {}", static_cast<unsigned long>(status)) : text;
}
}  // namespace

GroupOs real_group_os() {
  GroupOs os;
  os.add_group = [](const wchar_t* group) -> DWORD {
    // LOCALGROUP_INFO_1 wants writable pointers, so both texts are copied into strings that
    // outlive the call.
    std::wstring name = group;
    std::wstring comment = L"Users whose tray may drive Tovmira";
    LOCALGROUP_INFO_1 info{name.data(), comment.data()};
    return NetLocalGroupAdd(nullptr, 1, reinterpret_cast<BYTE*>(&info), nullptr);
  };
  os.add_member = [](const wchar_t* group, const std::wstring& member_sid) -> DWORD {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(member_sid.c_str(), &sid)) return GetLastError();
    LOCALGROUP_MEMBERS_INFO_0 member{sid};
    DWORD r = NetLocalGroupAddMembers(nullptr, group, 0, reinterpret_cast<BYTE*>(&member), 1);
    LocalFree(sid);
    return r;
  };
  os.account_sid = [](const std::wstring& account, bool group) -> std::wstring {
    alignas(SID) BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof sid;
    wchar_t domain[256];
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (!LookupAccountNameW(nullptr, account.c_str(), sid, &sid_size, domain, &domain_size, &use)) return {};
    // Local groups are of type alias; a user or a domain's global group called by this name is
    // turned down.
    if (group && use != SidTypeAlias) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return {};
    std::wstring out = text;
    LocalFree(text);
    return out;
  };
  os.session_user = []() -> std::wstring {
    DWORD session = 0;
    // A process raised with another account's password still runs in the session of the one who
    // signed in, so the session, not the process's own user, is asked.
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return {};
    std::wstring user = wts_text(session, WTSUserName);
    if (user.empty()) return {};
    std::wstring domain = wts_text(session, WTSDomainName);
    return domain.empty() ? user : domain + L"\\" + user;
  };
  return os;
}

GroupOs& group_os() {
  static GroupOs os = real_group_os();
  return os;
}

std::wstring tray_group_sid_text() { return group_os().account_sid(qualified_group(), true); }

std::expected<std::optional<std::string>, std::string> prepare_tray_group(const std::filesystem::path&,
                                                                         const RunCommand&) {
  const std::string group = narrow(TRAY_GROUP_NAME);
  // A group that is there already is fine, so an install can be repeated, also after a run that
  // failed at a later step and left the group behind.
  if (DWORD r = group_os().add_group(TRAY_GROUP_NAME); r != NERR_Success && r != ERROR_ALIAS_EXISTS &&
                                                         r != NERR_GroupExists)
    return std::unexpected(strf("could not create group {} ({})", group, status_text(r)));
  if (tray_group_sid_text().empty()) return std::unexpected(strf("group {} is missing after creating it", group));
  // The one who signed in, not the administrator whose password raised this prompt.
  std::string added;
  // With nobody signed in, this step is skipped and the install still succeeds; `added` stays
  // empty.
  if (const std::wstring user = group_os().session_user(); !user.empty()) {
    const std::wstring sid = group_os().account_sid(user, false);
    // A user without a SID fails as ERROR_NONE_MAPPED, and add_member is not called.
    DWORD r = sid.empty() ? ERROR_NONE_MAPPED : group_os().add_member(TRAY_GROUP_NAME, sid);
    if (r != NERR_Success && r != ERROR_MEMBER_IN_ALIAS)
      return std::unexpected(strf("could not add {} to group {} ({})", narrow(user), group, status_text(r)));
    added = strf(" ({} is in it)", narrow(user));
  }
  return strf("Users of the tray must be in group {}{}: net localgroup {} NAME /add, then sign in again.", group,
              added, group);
}

// The tray says the same.
std::string_view token_reader_remedy() {
  // Membership takes effect at the next sign-in, when Windows builds a new token. The group name
  // is written out here, so it must change together with TRAY_GROUP_NAME.
  return "ask an administrator to add your account to group tovmira (net localgroup tovmira NAME /add), then sign in "
         "again";
}

}  // namespace tovmira
