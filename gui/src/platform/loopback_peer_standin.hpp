// The core's loopback_peer, declared here only while the core does not have it yet.
#pragma once
#include <cstdint>
#include <optional>

namespace tovmira {

struct LoopbackPeer {
  uint32_t uid = 0;
  bool privileged = false;  // a process running as SYSTEM or an administrator
};
std::optional<LoopbackPeer> loopback_peer(uint16_t server_port, uint16_t client_port);

}  // namespace tovmira
