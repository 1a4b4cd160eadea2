// Daemon hooks whose network never starts, for tests of the control server alone.
#pragma once
#include "service/daemon.hpp"

namespace tovmira::testing {

inline DaemonHooks idle_daemon_hooks() {
  DaemonHooks h;
  h.load_settings = [] { return Config{}; };
  h.start = [](const Config&) -> std::expected<NetworkSession, std::string> { return std::unexpected("no"); };
  h.stop = [](NetworkSession&&) {};
  h.adapter_failed = [](const NetworkSession&) { return false; };
  h.now = [] { return DaemonClock::now(); };
  return h;
}

}  // namespace tovmira::testing
