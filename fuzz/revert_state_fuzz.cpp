// revert.state text: line splitting, the undo-shape checks of both tool families and the
// placeholder expansion (names from a table, nothing runs).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapter/host_setup.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto netsh = make_netsh_commands();
  static const auto ipnft = make_ip_nft_commands("/usr/sbin/ip", "/usr/sbin/nft");
  HostEnv env;
  env.connection_name = [](std::string_view guid) -> std::optional<std::string> {
    if (guid.empty() || guid.size() > 8) return std::nullopt;
    return std::string(guid) + "'\xe2\x80\x98";
  };
  env.run = [](std::span<const std::string>, bool) -> std::expected<ProcessResult, std::string> {
    return std::unexpected(std::string("not in a fuzzer"));
  };
  env.commands = netsh.get();
  env.executable_path = [] { return std::string(); };
  ScopedHostEnv scoped(env);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& cmd : parse_revert_lines(text)) {
    netsh->is_recorded_undo(cmd);
    ipnft->is_recorded_undo(cmd);
    build_command(cmd);
  }
  return 0;
}
