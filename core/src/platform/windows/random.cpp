#include "platform/random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

namespace tovmira {

void random_bytes(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ULONG chunk = left > 0x40000000 ? 0x40000000 : ULONG(left);
    const NTSTATUS status = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      // No caller can do anything sensible without randomness.
      std::fputs("BCryptGenRandom failed\n", stderr);
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    p += chunk;
    left -= chunk;
  }
}

}  // namespace tovmira
