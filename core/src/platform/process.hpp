// Running a system tool as a hidden child process and waiting for it.
#pragma once
#include <expected>
#include <span>
#include <string>

namespace tovmira {

struct ProcessResult {
  int exit_code = -1;  // Linux: 128 + the signal number when the child was killed
  std::string out;     // captured standard output (empty when not captured)
  std::string err;     // captured standard error
};

inline constexpr std::size_t PROCESS_CAPTURE_MAX = 1 << 20;  // per stream; the rest is drained

// Runs argv[0] with the other texts as its arguments, standard input empty, and waits for its
// end (no time-out). Linux: argv[0] must be an absolute path (no PATH search, no shell), the
// child gets its own process group, a fixed PATH and LC_ALL=C, and both output pipes are read
// together so neither fills up. Windows: no console window, arguments quoted by the standard
// rules, the known tools named by word (netsh, powershell, sc) taken from the system folder.
// With capture false both outputs go to the null device. Fails with a text when the program
// cannot be started.
std::expected<ProcessResult, std::string> run_process(std::span<const std::string> argv, bool capture);

// Full path of the running executable; empty when unknown.
std::string current_executable_path();

}  // namespace tovmira
