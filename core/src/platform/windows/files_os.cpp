/*
 * Holds the replaceable table of Windows file calls and two checks built around it.
 * open_plain_file opens through that table and judges the resulting handle, so the thing checked
 * is the thing later written or read. foreign_data_folder makes no file call: it judges attributes
 * and a descriptor its caller has already fetched from an open handle.
 */
#include "platform/windows/files_os.hpp"

#include <aclapi.h>
#include <sddl.h>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

FileOs real_file_os() {
  FileOs os;
  os.create_directory = [](const wchar_t* path, SECURITY_ATTRIBUTES* sa) { return CreateDirectoryW(path, sa); };
  os.create_file = [](const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa, DWORD disposition,
                      DWORD flags) { return CreateFileW(path, access, share, sa, disposition, flags, nullptr); };
  os.set_security = [](HANDLE h, SECURITY_INFORMATION what, PSID owner, PACL dacl) {
    return SetSecurityInfo(h, SE_FILE_OBJECT, what, owner, nullptr, dacl, nullptr);
  };
  os.get_security = [](HANDLE h, PSECURITY_DESCRIPTOR* sd) {
    return GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, nullptr, nullptr, sd);
  };
  os.info = [](HANDLE h, BY_HANDLE_FILE_INFORMATION* info) { return GetFileInformationByHandle(h, info); };
  os.move = [](const wchar_t* from, const wchar_t* to, DWORD flags) { return MoveFileExW(from, to, flags); };
  return os;
}

FileOs& file_os() {
  // Built on the first call and shared from then on; the reference lets a replaced member take
  // effect for later callers.
  static FileOs os = real_file_os();
  return os;
}

std::expected<HANDLE, OpenFailure> open_plain_file(const std::filesystem::path& path, DWORD access, DWORD share,
                                                   SECURITY_ATTRIBUTES* sa, DWORD disposition) {
  // The reparse flag opens a link itself. Without it the handle would be the link's target, and
  // the attribute check below would see an ordinary file.
  HANDLE h = file_os().create_file(path.c_str(), access, share, sa, disposition,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) {
    // Taken first, since the calls that build the text may change the thread's last error.
    DWORD e = GetLastError();
    std::string why = system_message_text(e, 0);
    if (why.empty()) why = strf("error {}", static_cast<unsigned long>(e));
    return std::unexpected(OpenFailure{e, strf("{}: {}", path_to_utf8(path), why)});
  }
  // A second name lets whoever made it aim the service's write at any file of the machine.
  BY_HANDLE_FILE_INFORMATION info{};
  // A file just created has one link and passes. The disposition must not truncate (CREATE_ALWAYS,
  // TRUNCATE_EXISTING), as that would empty the file before this test.
  if (!file_os().info(h, &info) || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) ||
      info.nNumberOfLinks != 1) {
    CloseHandle(h);
    return std::unexpected(OpenFailure{0, strf("{} is a link or not a plain file", path_to_utf8(path))});
  }
  return h;
}

// The returned words continue a sentence that starts with the folder's name, as in "the data
// folder X is not a folder".
std::optional<std::string> foreign_data_folder(DWORD attributes, PSECURITY_DESCRIPTOR sd, PSID me) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return "is a link (reparse point)";
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return "is not a folder";
  BOOL present = FALSE, defaulted = FALSE;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (!sd || !GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted))
    return "has no readable owner or list";
  // IsValidSid comes first because the comparisons need a well-formed SID; a null `me` just drops
  // the third match.
  const auto ours = [me](PSID sid) {
    return IsValidSid(sid) && (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                               (me && IsValidSid(me) && EqualSid(sid, me)));
  };
  if (!owner || !ours(owner)) return "belongs to another account";
  // A missing list grants everyone full access, whereas a list with zero entries grants nothing
  // and passes the loop.
  if (!present || !dacl) return "lets everyone in";
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return "has a list that cannot be read";
    const auto* header = static_cast<ACE_HEADER*>(ace);
    const BYTE type = header->AceType;
    // Denials and integrity labels grant nothing, so whom they name is irrelevant.
    if (type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
        type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE ||
        type == SYSTEM_MANDATORY_LABEL_ACE_TYPE)
      continue;
    // Any other entry may grant something; only the plain forms name whom.
    if (type != ACCESS_ALLOWED_ACE_TYPE && type != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) return "lets other accounts in";
    // Callback entries begin with the same header, mask and SID, so one cast serves both; object
    // entries, laid out differently, were already turned away.
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Mask == 0) continue;
    PSID who = const_cast<DWORD*>(&allowed->SidStart);
    // OWNER RIGHTS stands for the owner, checked above.
    if (!ours(who) && !administrator_account(who) && !IsWellKnownSid(who, WinCreatorOwnerRightsSid))
      return "lets other accounts in";
  }
  return std::nullopt;
}

}  // namespace tovmira
