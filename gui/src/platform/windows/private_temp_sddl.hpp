// The access list of the tray's private temporary folder, for the Windows back-end and its test.
#pragma once
#include <string>

namespace tovmira {

// The folder and what is made in it: `user_sid` (SDDL form) and Administrators, nobody else,
// nothing inherited from above.
std::wstring private_temp_folder_sddl(const std::wstring& user_sid);

}  // namespace tovmira
