// Linux interface names as this program accepts them.
#pragma once
#include <algorithm>
#include <net/if.h>
#include <string_view>

namespace tovmira {

// 1 to 15 bytes of letters, digits, '-', '_' and '.', not "." or "..". Leaves out '%' (a
// kernel name template), '/', ':' and blanks.
inline bool is_valid_ifname(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
  });
}

}  // namespace tovmira
