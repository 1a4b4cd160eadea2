// nat.state as found in the data folder: any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/nat_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto st = tovmira::parse_nat_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (st && (st->step == 0 || st->step > 16 || st->step < -16)) __builtin_trap();
  if (st && tovmira::parse_nat_state(tovmira::format_nat_state(st->public_ip, st->step))->step != st->step)
    __builtin_trap();
  return 0;
}
