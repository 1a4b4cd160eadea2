#include "platform/windows/security.hpp"

#include <sddl.h>

#include "foundations/text.hpp"
#include "platform/process_info.hpp"

namespace tovmira {

namespace {
bool sid_is_text(PSID sid, const wchar_t* text) {
  PSID other = nullptr;
  if (!ConvertStringSidToSidW(text, &other)) return false;
  bool same = EqualSid(sid, other) != 0;
  LocalFree(other);
  return same;
}

constexpr const wchar_t* TRUSTED_INSTALLER = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// What the service's binary and its folder must keep from users: any change of their contents,
// their removal or renaming, and their rights.
constexpr DWORD REPLACE_RIGHTS =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | FILE_DELETE_CHILD;
// A folder further up only lets its child be swapped by deleting or renaming it, or by taking
// its rights; creating new entries there (C:\ lets every user make folders) does not.
constexpr DWORD ABOVE_RIGHTS = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
}  // namespace

Sddl::Sddl(const std::wstring& text) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &sd_, nullptr))
    sd_ = nullptr;
}

Sddl::~Sddl() {
  if (sd_) LocalFree(sd_);
}

PACL Sddl::dacl() const {
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  if (!sd_ || !GetSecurityDescriptorDacl(sd_, &present, &acl, &defaulted) || !present) return nullptr;
  return acl;
}

PSID Sddl::owner() const {
  BOOL defaulted = FALSE;
  PSID sid = nullptr;
  if (!sd_ || !GetSecurityDescriptorOwner(sd_, &sid, &defaulted)) return nullptr;
  return sid;
}

std::string current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  alignas(TOKEN_USER) BYTE buf[256];
  DWORD len = 0;
  std::string out;
  if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
    auto* tu = reinterpret_cast<TOKEN_USER*>(buf);
    out.assign(static_cast<const char*>(tu->User.Sid), GetLengthSid(tu->User.Sid));
  }
  CloseHandle(token);
  return out;
}

std::wstring current_user_sid_text() {
  std::string sid = current_user_sid();
  wchar_t* text = nullptr;
  if (sid.empty() || !ConvertSidToStringSidW(sid.data(), &text)) return {};
  std::wstring out(text);
  LocalFree(text);
  return out;
}

bool administrator_account(PSID sid) {
  return sid && IsValidSid(sid) &&
         (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
          IsWellKnownSid(sid, WinCreatorOwnerSid) || IsWellKnownSid(sid, WinCreatorGroupSid) ||
          sid_is_text(sid, TRUSTED_INSTALLER));
}

bool grants_to_users(const ACL* dacl, PSID owner, DWORD rights) {
  if (dacl == nullptr) return true;  // no list: everyone may do everything
  GENERIC_MAPPING files{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    const BYTE type = header->AceType;
    // Denials only take rights away.
    if (type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
        type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE)
      continue;
    // Every kind of entry keeps its mask right after the header.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    DWORD mask = allowed->Mask;
    MapGenericMask(&mask, &files);
    if ((mask & rights) == 0) continue;
    // Whom a condition or an object type lets in is not read here: taken as anyone.
    if (type != ACCESS_ALLOWED_ACE_TYPE) return true;
    PSID who = reinterpret_cast<PSID>(&allowed->SidStart);
    if (IsWellKnownSid(who, WinCreatorOwnerRightsSid)) who = owner;
    if (!administrator_account(who)) return true;
  }
  return false;
}

namespace {
std::wstring private_entries(const std::wstring& flags) {
  std::wstring out = L"(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
  if (!is_administrator()) {
    std::wstring me = current_user_sid_text();
    if (!me.empty()) out += L"(A;" + flags + L";FA;;;" + me + L")";
  }
  return out;
}
}  // namespace

std::wstring data_folder_sddl(bool admin_owner) {
  return (admin_owner ? L"O:BA" : L"") + std::wstring(L"D:PAI") + private_entries(L"OICI");
}

std::wstring data_file_sddl(bool admin_owner, const std::wstring& reader_sid) {
  return (admin_owner ? L"O:BA" : L"") + std::wstring(L"D:P") + private_entries(L"") +
         (reader_sid.empty() ? L"" : L"(A;;FR;;;" + reader_sid + L")");
}

std::wstring owner_only_sddl(const std::wstring& user_sid) {
  return L"O:" + user_sid + L"D:P(A;;FA;;;" + user_sid + L")";
}

std::optional<std::string> replaceable_in(std::span<const PathSecurity> chain) {
  for (std::size_t i = 0; i < chain.size(); ++i) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    bool open = chain[i].sd == nullptr || !GetSecurityDescriptorDacl(chain[i].sd, &present, &dacl, &defaulted);
    if (!present) dacl = nullptr;
    if (!open) GetSecurityDescriptorOwner(chain[i].sd, &owner, &defaulted);
    // An owner may always rewrite the rights.
    open = open || (owner != nullptr && !administrator_account(owner)) ||
           grants_to_users(dacl, owner, i < 2 ? REPLACE_RIGHTS : ABOVE_RIGHTS);
    if (open) return strf("{} may be changed by users who are not administrators", chain[i].path);
    if (chain[i].reparse_point)
      return strf("{} is a junction or link: install from the folder it leads to", chain[i].path);
  }
  return std::nullopt;
}

}  // namespace tovmira
