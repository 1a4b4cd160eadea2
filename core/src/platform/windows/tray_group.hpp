// The local group whose members' trays may read the control token, for the Windows back-end
// only. Tests replace the account calls: Wine has no local groups.
#pragma once
#include <windows.h>

#include <functional>
#include <optional>
#include <string>

namespace tovmira {

inline constexpr const wchar_t* TRAY_GROUP_NAME = L"tovmira";

struct GroupOs {
  // NetLocalGroupAdd; its status (NERR_Success, ERROR_ALIAS_EXISTS, ...).
  std::function<DWORD(const wchar_t* group)> add_group;
  // NetLocalGroupAddMembers with one member given by its SID (SDDL form); its status
  // (ERROR_MEMBER_IN_ALIAS when it is in already).
  std::function<DWORD(const wchar_t* group, const std::wstring& member_sid)> add_member;
  // The account's SID in SDDL form (LookupAccountNameW); empty when there is none, or when
  // `group` and it is not a local group.
  std::function<std::wstring(const std::wstring& account, bool group)> account_sid;
  // DOMAIN\user of the session this process runs in: the one signed in, who may have typed
  // another administrator's password to run it; empty when unknown.
  std::function<std::wstring()> session_user;
};

GroupOs& group_os();
GroupOs real_group_os();

// The group's SID in SDDL form; empty when the group does not exist.
std::wstring tray_group_sid_text();

}  // namespace tovmira
