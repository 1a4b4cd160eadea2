// The one-tray-per-session guard: a listening socket held for the program's life.
#pragma once
#include <cstdint>
#include <memory>

namespace tovmira {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Binds and listens on 127.0.0.1:`port` (backlog 128), close-on-exec so no child keeps it.
// None when the port is taken or the socket cannot be made: another tray runs.
std::unique_ptr<InstanceLock> acquire_instance_lock(uint16_t port);

}  // namespace tovmira
