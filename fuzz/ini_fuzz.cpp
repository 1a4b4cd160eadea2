// parse_ini and merge_config_text over arbitrary text: no crash, and what they produce keeps
// the shape the rest of the program relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundations/config.hpp"
#include "foundations/identity.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  IniMap map = parse_ini(text);
  for (const auto& [key, value] : map)
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();

  Config cfg;
  if (merge_config_text(cfg, text, CONFIG_KEYS)) {
    for (const auto& [key, value] : cfg) {
      if (value.find_first_of("\r\n") != std::string::npos) std::abort();
      bool known = false;
      for (auto k : CONFIG_KEYS) known = known || k == key;
      if (!known) std::abort();
    }
    // What merged must export and read back to the same values.
    Config again;
    if (!merge_config_text(again, export_config_text(cfg), CONFIG_KEYS)) std::abort();
    for (const auto& [key, value] : cfg)
      if (config_get(again, key) != value) std::abort();
  } else if (!cfg.empty()) {
    std::abort();  // a refused merge applies nothing
  }
  return 0;
}
