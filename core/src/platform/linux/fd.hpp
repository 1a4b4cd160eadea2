// A file descriptor closed when it goes.
#pragma once
#include <unistd.h>

#include <utility>

namespace tovmira {

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int release() { return std::exchange(fd, -1); }
  void reset() {
    if (fd >= 0) ::close(release());
  }
};

}  // namespace tovmira
