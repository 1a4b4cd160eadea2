#include "platform/file_lock.hpp"

#include <windows.h>

#include <thread>

#include "foundations/text.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

namespace {
HANDLE as_handle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
}  // namespace

std::expected<FileLock, FileLockFailure> FileLock::acquire(const std::filesystem::path& path,
                                                           std::chrono::milliseconds wait) {
  const std::string p = path.string();
  HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return std::unexpected(FileLockFailure{FileLockError::other, strf("{}: {}", p, system_message_text(GetLastError(), 0))});
  FileLock lock;
  lock.handle_ = reinterpret_cast<intptr_t>(h);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED ov{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return lock;
    DWORD e = GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING)
      return std::unexpected(FileLockFailure{FileLockError::other, strf("{}: {}", p, system_message_text(e, 0))});
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(FileLockFailure{FileLockError::busy, strf("{} is locked", p)});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (handle_ == -1) return;
  HANDLE h = as_handle(handle_);
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  handle_ = -1;
}

}  // namespace tovmira
