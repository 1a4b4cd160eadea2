#include <array>

#include "foundations/encoding.hpp"
#include "platform/random.hpp"
#include "service/commands.hpp"

namespace tovmira {

// 18 random bytes: 24 url-safe characters, no padding.
std::string make_secret() {
  std::array<uint8_t, 18> raw;
  random_bytes(raw);
  return base64_encode(raw, true);
}

int cmd_gen_secret(CommandArgs) {
  print_out(make_secret() + "\n");
  return 0;
}

}  // namespace tovmira
