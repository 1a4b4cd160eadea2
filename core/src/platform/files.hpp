// File operations whose access rights differ by system.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovmira {

enum class FileErrorKind { not_found, access_denied, other };
struct FileError {
  FileErrorKind kind;
  std::string text;  // English, from the system's error
};

// Creates the folder and its parents; on Linux the data folder gets mode 0750 (group
// "tovmira" when that group exists) and is refused if another user owns it. Errors ignored.
void ensure_data_dir(const std::filesystem::path& dir);
std::expected<std::string, FileError> read_file(const std::filesystem::path& path);
// Writes tmp with private mode (0640 on Linux) then renames it over path. The tmp file is
// left behind when the rename fails.
std::expected<void, FileError> write_file_replace(const std::filesystem::path& tmp,
                                                  const std::filesystem::path& path,
                                                  std::string_view data);
// Plain write (created private, truncated).
std::expected<void, FileError> write_file_private(const std::filesystem::path& path, std::string_view data);

}  // namespace tovmira
