// The settings file handed to another run of the core holds secrets in clear: a fresh folder
// in the user's temporary folder that only its owner and Administrators may enter, nothing
// inherited from above, and in it a new file (never through a link) that takes the same two
// entries. Administrators, because the elevated core may run as another account than the
// signed-in one (an administrator typing their password at a standard user's prompt).
#include "platform/private_temp.hpp"

#include <windows.h>
#include <sddl.h>

#include <chrono>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/private_file.hpp"
#include "platform/windows/private_temp_sddl.hpp"
#include "platform/process_info.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/win_run.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {
namespace {

std::string sys_text(DWORD e) {
  std::string t = system_message_text(e, 0);
  return t.empty() ? strf("error {}", static_cast<unsigned long>(e)) : t;
}

std::wstring temp_base() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return L"C:\\Windows\\Temp\\";
  return std::wstring(buf, n);
}

}  // namespace

std::wstring private_temp_folder_sddl(const std::wstring& user_sid) {
  // Protected (P): nothing inherited; full access for the user and for Administrators, passed
  // on to what is made inside (OICI).
  return L"D:P(A;OICI;FA;;;" + user_sid + L")(A;OICI;FA;;;BA)";
}

std::expected<PrivateTempFile, std::string> PrivateTempFile::create(std::string_view name, std::string_view text) {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos || name == "." || name == "..")
    return std::unexpected(std::string("bad temporary file name"));
  const std::wstring sid = current_user_sid_text();
  if (sid.empty()) return std::unexpected(std::string("cannot make a temporary folder: the user is unknown"));
  const std::wstring sddl = private_temp_folder_sddl(sid);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(strf("cannot make a temporary folder: {}", sys_text(GetLastError())));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
  std::wstring dir;
  DWORD err = 0;
  for (int i = 0; i < 100; ++i) {
    dir = temp_base() + to_wstring(strf("tovmira-{}-{}-{}", current_process_id(), ns, i));
    if (CreateDirectoryW(dir.c_str(), &sa)) {
      err = 0;
      break;
    }
    err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) break;
  }
  LocalFree(sd);
  if (err != 0) return std::unexpected(strf("cannot make a temporary folder: {}", sys_text(err)));
  const std::string dir8 = from_wstring(dir);
  PrivateTempFile f(dir8, dir8 + "\\" + std::string(name));
  // Created without a descriptor of its own: it inherits the folder's two entries (a file made
  // owner-only would shut the elevated core out). The folder is new and nobody else may enter
  // it, so nothing can be in the way; CREATE_NEW never opens what is there.
  const std::wstring file = to_wstring(f.path_);
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(strf("cannot write the temporary settings file: {}", sys_text(GetLastError())));
  DWORD n = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  const DWORD werr = ok ? 0 : GetLastError();
  CloseHandle(h);
  if (!ok) return std::unexpected(strf("cannot write the temporary settings file: {}", sys_text(werr)));
  return f;
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) {
  o.dir_.clear();
  o.path_.clear();
}

PrivateTempFile::~PrivateTempFile() {
  if (dir_.empty()) return;
  // A run of the core may leave its own files beside ours; the folder is this user's alone.
  const std::wstring d = to_wstring(dir_);
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((d + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring n = fd.cFileName;
      if (n != L"." && n != L"..") DeleteFileW((d + L"\\" + n).c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  RemoveDirectoryW(d.c_str());
}

std::expected<std::string, std::string> PrivateTempFile::read() const {
  auto r = read_owned_file(path_from_utf8(path_));
  if (!r) return std::unexpected(strf("cannot read the exported settings: {}", r.error().text));
  return *r;
}

}  // namespace tovmira
