#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tovmira {

void random_bytes(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t got = getrandom(p, left, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No caller can do anything sensible without randomness.
      std::fputs("BCryptGenRandom failed\n", stderr);
      std::fflush(stderr);
      std::_Exit(EXIT_FAILURE);
    }
    p += got;
    left -= std::size_t(got);
  }
}

}  // namespace tovmira
