// File operations whose access rights differ by system. Paths hold UTF-8 (path_from_utf8).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovmira {

enum class FileErrorKind { not_found, access_denied, not_regular, too_large, other };
struct FileError {
  FileErrorKind kind;
  std::string text;  // English: the path and the system's reason
};

// Creates the folder and its parents when missing; creation errors are not reported (a later
// file operation reports them). Linux: a folder made here gets mode 0750 and the group
// "tovmira" when that group exists. Returns why the folder must not be used: it belongs to a
// user other than this process's user and root, or group or others may write to it.
// Windows: a folder made here gets a protected list of SYSTEM and Administrators (and the
// running user when it is not an administrator), inherited by what is made inside.
std::expected<void, std::string> ensure_data_dir(const std::filesystem::path& dir);
// At daemon start and at install: the folder, opened as itself (a link is never followed),
// must be the service's. Windows: when it is a reparse point, belongs to an account other than
// SYSTEM, Administrators and the running user, or its list lets anyone else in, it is moved
// aside whole (with whatever another user put in it or holds open) and made anew; the value
// says so (empty when it was the service's already), the error names the folder that could not
// be set right. Linux: nothing to do (ensure_data_dir refuses such a folder).
std::expected<std::string, std::string> protect_data_dir(const std::filesystem::path& dir);

// The whole file as bytes. access_denied when the system refuses the read.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path);
// A file someone names: refused (not_regular) unless it is a regular file, and (too_large)
// when it holds more than `max` bytes; never waits for a writer (a FIFO, a device).
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path, std::size_t max);
// Writes tmp (any old tmp removed first; never through a link; Linux mode 0640, group of the
// folder; Windows SYSTEM and Administrators only, as the folder) and renames it over path. On a write error path is untouched and tmp removed; when
// the rename fails tmp is left behind.
std::expected<void, FileError> write_file_replace(const std::filesystem::path& tmp,
                                                  const std::filesystem::path& path,
                                                  std::string_view data);
// write_file_replace for the one file that the signed-in users' tray reads (ipc.token).
// Linux: the same (the folder's group reads it); Windows: group tovmira may read it too, where
// every other file of the folder is for SYSTEM and Administrators only, and when a reader
// holds the old file so that it cannot be replaced, it is written in place instead.
std::expected<void, FileError> write_file_replace_readable(const std::filesystem::path& tmp,
                                                           const std::filesystem::path& path,
                                                           std::string_view data);
// Plain write in place: created (Linux mode 0640) or truncated; never through a link (Windows:
// nor into a file with a second name).
std::expected<void, FileError> write_file_private(const std::filesystem::path& path, std::string_view data);

// A file opened for appending (the log), shared for reading, writing and deletion by others.
// Closed on destruction.
class AppendFile {
 public:
  static std::expected<AppendFile, FileError> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();
  // Writes all of data at the end of the file; false on any error.
  bool append(std::string_view data);
  // Size in bytes when opened (0 when it could not be read).
  uint64_t size_at_open() const { return size_at_open_; }

 private:
  AppendFile() = default;
  void close();
  intptr_t handle_ = -1;
  uint64_t size_at_open_ = 0;
};

}  // namespace tovmira
