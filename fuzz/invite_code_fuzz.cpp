// Pasted invite text: classification, the long-code reader and the locked-code opener up to
// its password check (the 200000-round derivation behind it is too slow to fuzz).
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundations/invite.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const InviteKind kind = classify_invite_code(text);
  Config cfg;
  cfg["secret"] = "before";
  const Config before = cfg;
  if (!apply_long_invite(cfg, text) && cfg != before) __builtin_trap();  // a refusal changes nothing
  if (kind == InviteKind::Locked) {
    auto r = open_locked_invite(strip_white_space(text), "");
    if (r) __builtin_trap();  // never opens without a password
  }
  (void)normalize_short_code(text);
  return 0;
}
