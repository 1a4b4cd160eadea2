// A host without side effects for the set-up code: adapter names from a table, every command
// recorded and answered by the first matching rule (exit 0 with no output by default).
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "adapter/host_setup.hpp"

namespace tovmira::testing {

class FakeHost {
 public:
  struct Rule {
    std::function<bool(const Command&)> match;
    ProcessResult result;
    bool cannot_start = false;
  };

  // Uses `commands` (not owned) for the command texts.
  explicit FakeHost(const HostCommandBuilder& commands) : commands_(&commands) {}

  std::map<std::string, std::string> names;  // GUID -> connection name
  std::vector<Rule> rules;
  std::vector<Command> runs;                 // every command run, expanded
  std::vector<bool> captured;                // whether each run captured its output
  std::string exe = "C:\\Program Files\\Tovmira\\tovmira.exe";

  // Rule for every command whose joined text contains `needle`.
  void answer(const std::string& needle, int exit_code, std::string out = {}, std::string err = {});

  HostEnv env();

 private:
  const HostCommandBuilder* commands_;
};

std::string joined(const Command& c);

}  // namespace tovmira::testing
