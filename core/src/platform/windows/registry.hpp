// Read-only registry helpers (Windows back-end only).
#pragma once
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

// An open HKEY, closed on destruction.
class RegKey {
 public:
  RegKey() = default;
  // HKEY_LOCAL_MACHINE\path with KEY_READ; check ok().
  explicit RegKey(std::string_view path);
  RegKey(RegKey&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey& operator=(RegKey&&) = delete;
  ~RegKey();
  bool ok() const { return h_ != nullptr; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Subkey names by index until the first error (256-unit name buffer).
std::vector<std::string> reg_enum_subkeys(HKEY key);
// The value as text, whatever its type, read into a zeroed 1024-byte buffer; none on any error
// (a larger value too). Invalid UTF-16 becomes U+FFFD; trailing NULs are removed.
std::optional<std::string> reg_read_string(HKEY key, std::string_view value_name);

inline constexpr std::string_view NET_CLASS_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr std::string_view NET_CONNECTION_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\{}\\Connection";

}  // namespace tovmira
