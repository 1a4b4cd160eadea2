// portmap.state as a previous run (or anyone who can write the data folder) left it: parsed,
// and what parses is written back and must read the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/port_mapping.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = parse_portmap_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  auto again = parse_portmap_state(format_portmap_state(*m));
  if (!again || !(*again == *m)) std::abort();
  return 0;
}
