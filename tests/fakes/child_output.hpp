// What a child process left, for the Linux-only tests that run the built program (header
// only: never built on Windows).
#pragma once
#include <unistd.h>

#include <string>

namespace tovmira::testing {

struct ChildOutcome {
  int code = -1;
  std::string out, err;
};

// Everything readable from fd until its end.
inline std::string read_to_end(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

}  // namespace tovmira::testing
