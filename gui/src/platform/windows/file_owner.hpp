// The token file's owner query behind file_owner_uid (Windows back-end only), apart so that
// tests can answer it: Wine keeps no owner on files.
#pragma once
#include <optional>
#include <string>

namespace tovmira {

// Whether the file's owner is SYSTEM or Administrators; none when it cannot be read.
using FileOwnerQuery = std::optional<bool> (*)(const std::string& path);
// The query in use: the system's unless a test replaced it.
FileOwnerQuery& file_owner_query();

}  // namespace tovmira
