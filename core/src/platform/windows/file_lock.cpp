#include "platform/file_lock.hpp"

#include <windows.h>

#include "foundations/text.hpp"
#include "platform/windows/files_os.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

std::expected<intptr_t, std::string> FileLock::open_lock_file(const std::filesystem::path& path) {
  // Made for the service alone: a user who could open it could hold the lock for good.
  Sddl sd(data_file_sddl(false));
  if (!sd.ok()) return std::unexpected(strf("{}: {}", path.string(), system_message_text(GetLastError(), 0)));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  auto h = open_plain_file(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &sa, OPEN_ALWAYS);
  if (!h) return std::unexpected(h.error().text);
  return reinterpret_cast<intptr_t>(*h);
}

std::expected<bool, std::string> FileLock::try_lock(intptr_t handle) {
  OVERLAPPED ov{};
  if (LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
    return true;
  DWORD e = GetLastError();
  if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
  return std::unexpected(strf("config lock: {}", system_message_text(e, 0)));
}

void FileLock::release() {
  if (handle_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  handle_ = -1;
}

}  // namespace tovmira
