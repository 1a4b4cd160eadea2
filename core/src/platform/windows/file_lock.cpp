#include "platform/file_lock.hpp"

#include <windows.h>

#include <string>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

namespace {
HANDLE open_lock_file(const std::filesystem::path& path) {
  // Others may read the holder's id while the lock is held.
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string error_text(const std::filesystem::path& path, DWORD err) {
  return strf("{}: {}", path_to_utf8(path), system_message_text(err, 0));
}

// The id lives past the locked byte range so that readers are not refused.
constexpr DWORD LOCK_OFFSET = 64;

std::optional<uint32_t> pid_in(HANDLE h) {
  char buf[32] = {};
  DWORD n = 0;
  OVERLAPPED at{};
  if (!ReadFile(h, buf, sizeof buf - 1, &n, &at) || n == 0) return std::nullopt;
  return lock_file_pid(std::string_view(buf, n));
}

void write_pid(HANDLE h) {
  std::string text = strf("{}\r\n", static_cast<unsigned long>(GetCurrentProcessId()));
  text.resize(LOCK_OFFSET - 1, ' ');
  OVERLAPPED at{};
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, &at);
}

bool lock(HANDLE h, DWORD flags) {
  OVERLAPPED at{};
  at.Offset = LOCK_OFFSET;
  return LockFileEx(h, flags | LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
}
}  // namespace

void FileLock::release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::expected<FileLock, FileLock::Held> FileLock::try_exclusive(const std::filesystem::path& path) {
  HANDLE h = open_lock_file(path);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(Held{std::nullopt, error_text(path, GetLastError())});
  FileLock held(reinterpret_cast<intptr_t>(h));
  if (!lock(h, LOCKFILE_FAIL_IMMEDIATELY)) {
    DWORD err = GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::unexpected(Held{pid_in(h), {}});
    return std::unexpected(Held{std::nullopt, error_text(path, err)});
  }
  write_pid(h);
  return held;
}

std::expected<FileLock, std::string> FileLock::wait_exclusive(const std::filesystem::path& path) {
  HANDLE h = open_lock_file(path);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_text(path, GetLastError()));
  FileLock held(reinterpret_cast<intptr_t>(h));
  if (!lock(h, 0)) return std::unexpected(error_text(path, GetLastError()));
  write_pid(h);
  return held;
}

}  // namespace tovmira
