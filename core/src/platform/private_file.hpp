// Small files in the data folder that the program later trusts (revert.state).
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovmira {

// Appends data, creating the file readable and writable by its owner only; never through a
// link. False on any error.
bool append_private_file(const std::filesystem::path& path, std::string_view data);

// Writes a file that holds secrets at a path a user chose. Linux: a new file beside it, made
// exclusively and readable and writable by its owner only, is renamed over it; what is there
// already must be a plain file with one link (not a link) of the running user, or, for root
// run through pkexec, of the user who ran pkexec (the new file is then theirs). Windows: the
// same, the new file's list for the running user alone, and an existing file must belong to
// that user (or, for an administrator, to Administrators). The error names the path.
std::expected<void, std::string> write_secret_file(const std::filesystem::path& path, std::string_view data);

enum class OwnedReadError { not_found, refused, other };
struct OwnedReadFailure {
  OwnedReadError kind;
  std::string text;  // why, in English
};

// Reads the whole file only when it is a plain file (not a link) owned by the running user
// (Windows: or by Administrators or SYSTEM) that neither group nor others may write to;
// otherwise `refused` with the reason. The checks and the read use one open handle.
std::expected<std::string, OwnedReadFailure> read_owned_file(const std::filesystem::path& path);

}  // namespace tovmira
