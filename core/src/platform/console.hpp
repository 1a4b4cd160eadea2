// The console the command line reads from.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace tovmira {

// While it lives, typed characters are not echoed when standard input is a terminal; the old
// mode comes back on destruction and also when a console signal ends the process meanwhile.
class TerminalEchoOff {
 public:
  TerminalEchoOff();
  ~TerminalEchoOff();
  TerminalEchoOff(const TerminalEchoOff&) = delete;
  TerminalEchoOff& operator=(const TerminalEchoOff&) = delete;
  // Whether echo is off now: a person types at a terminal and does not see it.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// Up to `n` bytes of standard input: 0 at its end, none on a read error. Per system.
std::optional<std::size_t> read_stdin_some(char* buf, std::size_t n);
// One line of standard input without its line end; none at its end or on a read error.
std::optional<std::string> read_stdin_line();
// All of standard input up to `max` bytes; none on a read error or when there is more.
std::optional<std::string> read_stdin_all(std::size_t max);

}  // namespace tovmira
