#include <array>

#include "foundations/encoding.hpp"
#include "platform/random.hpp"
#include "service/commands.hpp"

namespace tovmira {

// 18 random bytes: 24 url-safe characters, no padding.
int cmd_gen_secret(CommandArgs) {
  std::array<uint8_t, 18> raw;
  random_bytes(raw);
  print_out(base64_encode(raw, true) + "\n");
  return 0;
}

}  // namespace tovmira
