#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tovmira {

void random_bytes(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("BCryptGenRandom failed\n", stderr);
      std::_Exit(1);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tovmira
