#include "platform/host_tools.hpp"

#include <sys/stat.h>

namespace tovmira {

HostToolset host_toolset() { return HostToolset::linux_ip_nft; }

std::string find_tool(std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates) {
    struct stat st;
    std::string path(c);
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR)) return path;
  }
  return candidates.size() ? std::string(*candidates.begin()) : std::string();
}

}  // namespace tovmira
