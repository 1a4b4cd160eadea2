// Which family of host tools this system has, and where they live.
#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace tovmira {

enum class HostToolset { windows_netsh, linux_ip_nft };
HostToolset host_toolset();

// The first candidate (absolute paths) that is an executable regular file; the first candidate
// when none is.
std::string find_tool(std::initializer_list<std::string_view> candidates);

}  // namespace tovmira
