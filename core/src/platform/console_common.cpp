// The readers of standard input that are the same on every system.
#include <string>

#include "platform/console.hpp"

namespace tovmira {

std::optional<std::string> read_stdin_line() {
  std::string line;
  char c;
  for (;;) {
    auto n = read_stdin_some(&c, 1);
    if (!n) return std::nullopt;
    if (*n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    if (line.size() >= 64 * 1024) return std::nullopt;
    line.push_back(c);
  }
}

std::optional<std::string> read_stdin_all(std::size_t max) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = read_stdin_some(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    if (out.size() + *n > max) return std::nullopt;
    out.append(buf, *n);
  }
}

}  // namespace tovmira
