#include "platform/system_runs.hpp"

#include "core_transfers.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/desktop.hpp"

namespace tovmira {

TrayResult run_hidden(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.push_back(program.find('/') == std::string::npos ? find_on_path(program).value_or(program) : program);
  argv.insert(argv.end(), args.begin(), args.end());
  if (argv[0].empty() || argv[0][0] != '/') return std::unexpected(strf("{}: not found", program));
  auto r = run_and_wait(argv);
  if (!r) return std::unexpected(r.error());
  if (*r != 0) return std::unexpected(strf("{} failed", program));
  return std::string("OK");
}

TrayResult start_service_elevated() {
  const std::string unit(identity_get("app.unit").empty() ? "tovmira" : identity_get("app.unit"));
  return start_service_by_elevation(default_core_command(), unit);
}

std::expected<ChildOutcome, std::string> run_core_as_admin(const CoreCommand& cmd,
                                                           const std::vector<std::string>& args) {
  const std::string elevator =
      cmd.elevator.find('/') != std::string::npos ? cmd.elevator : find_on_path(cmd.elevator).value_or("");
  if (elevator.empty()) return std::unexpected(strf("{}: not found", cmd.elevator));
  if (cmd.core.empty() || cmd.core[0] != '/') return std::unexpected(strf("{}: not found", cmd.core));
  auto run = run_child(elevated_argv(cmd, elevator, args), {}, false);
  // pkexec: only 126 is a dismissed or refused prompt; 127 is pkexec's own failure, told in its
  // own words (the core never exits 127).
  if (auto refused = elevation_failure(run); refused && !*refused) {
    if (run->exit_code == 126) run->exit_code = 1223;
    else run->err = refused->error();
  }
  return run;
}

}  // namespace tovmira
