// Status and peers replies from the daemon, applied to the tray menu one after another.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tray_menu.hpp"
#include "tray_test_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tovmira::testing::TrayRig* rig = new tovmira::testing::TrayRig();  // entries persist across inputs
  const std::string in(reinterpret_cast<const char*>(data), size);
  // status text, a NUL, the peers text; a leading 'F' makes it a failed request.
  const auto nul = in.find('\0');
  const std::string status = in.substr(0, nul);
  const std::string peers = nul == std::string::npos ? std::string() : in.substr(nul + 1);
  rig->advance(0.6);
  if (!status.empty() && status[0] == 'F') rig->status(std::unexpected(status.substr(1)), std::nullopt);
  else rig->status(status, peers);
  for (const auto& e : rig->g.voice_items) tovmira::mumble_address(rig->g.last_status.name, e.address, e.port);
  (void)rig->g.menu.model.describe();
  (void)rig->take_requests();
  return 0;
}
