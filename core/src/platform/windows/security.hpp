// Security descriptors and accounts, for the Windows back-end only.
#pragma once
#include <windows.h>

#include <optional>
#include <span>
#include <string>

namespace tovmira {

// A self-relative descriptor made from SDDL, freed on destruction.
class Sddl {
 public:
  explicit Sddl(const std::wstring& text);
  ~Sddl();
  Sddl(const Sddl&) = delete;
  Sddl& operator=(const Sddl&) = delete;
  bool ok() const { return sd_ != nullptr; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }
  PACL dacl() const;
  PSID owner() const;

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The running process's user: its SID's bytes, or as SDDL text ("S-1-5-21-..."); empty when
// unknown.
std::string current_user_sid();
std::wstring current_user_sid_text();

// SYSTEM, Administrators and TrustedInstaller, and the inert placeholders of inheritance
// (CREATOR OWNER): the accounts whose rights do not reach users who are not administrators.
bool administrator_account(PSID sid);

// Whether an allow entry that applies to the object itself gives `rights` (file rights, generic
// ones mapped) to an account that is not an administrator's; a missing list grants everything.
// OWNER RIGHTS counts as the owner. An allow entry of another kind (a conditional "callback"
// entry, an object entry) counts as granting its rights to anyone.
bool grants_to_users(const ACL* dacl, PSID owner, DWORD rights);

// Descriptors of the data folder (inherited by what is made in it) and of a file in it:
// SYSTEM and Administrators full control, and the running user too when it is not an
// administrator (a folder of its own, TOVMIRA_DIR); `admin_owner` makes Administrators the
// owner; `reader_sid` (SDDL form), when given, may read the file (the trays' group).
std::wstring data_folder_sddl(bool admin_owner);
std::wstring data_file_sddl(bool admin_owner, const std::wstring& reader_sid = {});

// A file for `user_sid` (SDDL form) alone, owned by it; nothing inherited.
std::wstring owner_only_sddl(const std::wstring& user_sid);

// One object on the way from the service's binary to the root.
struct PathSecurity {
  std::string path;  // UTF-8, for the message
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool reparse_point = false;  // a junction, link or other reparse point
};
// Why users who are not administrators could replace the binary, given the binary, its folder
// and then each folder above it up to the root; none when they cannot. A reparse point
// anywhere is refused: what it leads to is not what its own rights protect.
std::optional<std::string> replaceable_in(std::span<const PathSecurity> chain);

}  // namespace tovmira
