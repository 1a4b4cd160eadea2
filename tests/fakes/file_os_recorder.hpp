// Windows only: a recorder in front of the file calls that hand out rights. Each call is
// written down (the descriptor as SDDL) and then made for real, unless a test changed it.
#pragma once
#include <windows.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "platform/windows/files_os.hpp"

namespace tovmira::testing {

// SDDL of a descriptor's owner and list; "(none)" for no descriptor at all.
inline std::wstring sddl_of(PSECURITY_DESCRIPTOR sd) {
  if (!sd) return L"(none)";
  wchar_t* text = nullptr;
  std::wstring out = L"(no text)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    out = text;
    LocalFree(text);
  }
  return out;
}

struct FileOsRecorder {
  struct Call {
    std::wstring what;  // "dir", "file", "set"
    std::wstring path;  // empty for "set"
    std::wstring sddl;  // the descriptor handed over
    DWORD disposition = 0;
  };
  std::vector<Call> calls;
  FileOs saved = file_os();

  FileOsRecorder() {
    FileOs real = real_file_os();
    file_os().create_directory = [this, real](const wchar_t* path, SECURITY_ATTRIBUTES* sa) {
      calls.push_back({L"dir", path, sddl_of(sa ? sa->lpSecurityDescriptor : nullptr)});
      return real.create_directory(path, sa);
    };
    file_os().create_file = [this, real](const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa,
                                         DWORD disposition, DWORD flags) {
      calls.push_back({L"file", path, sddl_of(sa ? sa->lpSecurityDescriptor : nullptr), disposition});
      return real.create_file(path, access, share, sa, disposition, flags);
    };
    file_os().set_security = [this, real](HANDLE h, SECURITY_INFORMATION what, PSID owner, PACL dacl) {
      SECURITY_DESCRIPTOR sd;
      InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
      if (owner) SetSecurityDescriptorOwner(&sd, owner, FALSE);
      if (what & DACL_SECURITY_INFORMATION) SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
      if (what & PROTECTED_DACL_SECURITY_INFORMATION)
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
      calls.push_back({L"set", L"", sddl_of(&sd)});
      return real.set_security(h, what, owner, dacl);
    };
  }
  ~FileOsRecorder() { file_os() = saved; }
  FileOsRecorder(const FileOsRecorder&) = delete;
  FileOsRecorder& operator=(const FileOsRecorder&) = delete;

  // The calls that named `path` (made or opened), in order.
  std::vector<Call> on(const std::wstring& path) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.path == path) out.push_back(c);
    return out;
  }
};

}  // namespace tovmira::testing
