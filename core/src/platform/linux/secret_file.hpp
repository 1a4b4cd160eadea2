// The pieces of write_secret_file, apart for tests: who may own the folder and the file, and
// the write inside a folder already opened.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovmira {

struct SecretFileOwners {
  uint32_t invoking = 0;   // the running user, or for root through pkexec the user who ran it
  bool hand_over = false;  // through pkexec: the new file becomes the invoking user's
  // Root through sudo: that user's folder may take the file (which stays root's); the user
  // could run anything as root anyway.
  std::optional<uint32_t> sudo_user;
};
SecretFileOwners secret_file_owners();

// Why a folder of this owner and mode must not receive the file; none when it may. Only root,
// the invoking user (and the sudo user) may own it, and others may not write to it.
std::optional<std::string> secret_folder_problem(const SecretFileOwners& who, uint32_t owner, uint32_t mode);
// Why an existing file of this owner must not be replaced; none when it may.
std::optional<std::string> secret_target_problem(const SecretFileOwners& who, uint32_t owner);

// Writes `name` in the open folder `dir` (a new file renamed over it); `shown` names it in errors.
std::expected<void, std::string> write_secret_file_in(int dir, const std::string& shown, const std::string& name,
                                                      std::string_view data, const SecretFileOwners& who);

}  // namespace tovmira
