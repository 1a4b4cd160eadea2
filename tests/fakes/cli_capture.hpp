// Runs the command line in process with its standard output and error captured.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/cli.hpp"

namespace tovmira::testing {

struct CliOutcome {
  int code;
  std::string out, err;
};

inline CliOutcome run_cli(std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = cli_main(args);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

}  // namespace tovmira::testing
