#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace tovmira {

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    std::fputs("BCryptGenRandom failed\n", stderr);
    std::_Exit(1);
  }
}

}  // namespace tovmira
