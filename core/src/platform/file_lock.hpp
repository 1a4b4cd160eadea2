// An exclusive lock on a lock file that several processes share (config.lock).
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tovmira {

enum class FileLockError { busy, other };
struct FileLockFailure {
  FileLockError kind;
  std::string text;  // English: the path and the system's reason
};

// Held until destruction. The file is created when missing (Linux mode 0640, never through a
// link) and left in place afterwards: removing it would let two holders lock different files.
class FileLock {
 public:
  // Tries until `wait` has passed; `busy` when another holder still has it then.
  static std::expected<FileLock, FileLockFailure> acquire(const std::filesystem::path& path,
                                                          std::chrono::milliseconds wait);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock() = default;
  // Per system: the lock file opened or made, one non-blocking try (false: held elsewhere),
  // and the release with the close.
  static std::expected<intptr_t, std::string> open_lock_file(const std::filesystem::path& path);
  static std::expected<bool, std::string> try_lock(intptr_t handle);
  void release();
  intptr_t handle_ = -1;
};

}  // namespace tovmira
