#include "platform/host_tools.hpp"

#include <windows.h>

#include "foundations/encoding.hpp"

namespace tovmira {

HostToolset host_toolset() { return HostToolset::windows_netsh; }

std::string find_tool(std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates) {
    auto w = to_wide(c);
    DWORD attr = GetFileAttributesW(reinterpret_cast<const wchar_t*>(w.c_str()));
    if (attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY)) return std::string(c);
  }
  return candidates.size() ? std::string(*candidates.begin()) : std::string();
}

}  // namespace tovmira
