// Runs of another program whose outcome the tray reads: the core's command line, directly or
// through the system's elevation tool.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

struct ChildOutcome {
  uint32_t exit_code = 0;
  int signal = 0;  // non-zero when the child was ended by a signal (exit_code is then 0)
  std::string out;
  std::string err;
};

inline constexpr std::size_t CHILD_CAPTURE_MAX = 16u << 20;  // per stream; the rest is drained

// Starts argv (argv[0] absolute) with the tray's own environment, no shell, writes `input`
// to its standard input and closes it, collects standard error and, when keep_stdout is set,
// standard output (otherwise that goes to the null device), and waits for the end. The
// system's text when it cannot be started or waited for.
std::expected<ChildOutcome, std::string> run_child(const std::vector<std::string>& argv, std::string_view input,
                                                   bool keep_stdout);

}  // namespace tovmira
