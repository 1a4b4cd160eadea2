#include <sys/stat.h>

#include "platform/loopback_peer.hpp"
#include "platform/tcp_listeners.hpp"

namespace tovmira {

std::optional<uint32_t> loopback_peer_uid(uint16_t server_port, uint16_t client_port) {
  auto peer = loopback_peer(server_port, client_port);
  if (!peer) return std::nullopt;
  return peer->uid;
}

std::optional<uint32_t> file_owner_uid(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

}  // namespace tovmira
