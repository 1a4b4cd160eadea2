// An exclusive lock on a file in the data folder, held while the object lives: one process
// running a network here, one settings change at a time. Released when the process ends,
// however it ends.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovmira {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return handle_ != -1; }
  void release();

  // Takes the lock or says who holds it; on success the file holds this process's id.
  struct Held {
    std::optional<uint32_t> pid;  // the holder's id as its file says, when it says
    std::string error;            // set when the file could not be opened or locked at all
  };
  static std::expected<FileLock, Held> try_exclusive(const std::filesystem::path& path);
  // Waits for the lock; the error text when the file cannot be opened.
  static std::expected<FileLock, std::string> wait_exclusive(const std::filesystem::path& path);

 private:
  explicit FileLock(intptr_t h) : handle_(h) {}
  intptr_t handle_ = -1;
};

// The holder's id at the start of a lock file's text.
std::optional<uint32_t> lock_file_pid(std::string_view text);

}  // namespace tovmira
