#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/tcp_listeners.hpp"

namespace tovmira {

namespace {

std::string link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The process with a descriptor of socket `inode`, and its program where /proc shows it (other
// users' descriptors only to root).
bool find_socket_process(uint64_t inode, PortHolder& h) {
  DIR* procs = ::opendir("/proc");
  if (!procs) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (!found) {
    const dirent* p = ::readdir(procs);
    if (!p) break;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(p->d_name, &end, 10);
    if (end == p->d_name || *end != '\0') continue;
    const std::string base = std::string("/proc/") + p->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.' || link_target(base + "/fd/" + f->d_name) != want) continue;
      h.pid = static_cast<uint32_t>(pid);
      h.program = link_target(base + "/exe");
      if (h.program.empty()) std::getline(std::ifstream(base + "/comm"), h.program);
      found = true;
      break;
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

}  // namespace

std::optional<PortHolder> control_port_holder(uint16_t port) {
  auto rows = tcp_listener_owners();
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row.port != port || !reaches_loopback4(row)) continue;
    PortHolder h;
    h.uid = row.uid;
    h.privileged = row.uid == 0;
    if (row.inode != 0) find_socket_process(row.inode, h);
    return h;
  }
  return std::nullopt;
}

}  // namespace tovmira
