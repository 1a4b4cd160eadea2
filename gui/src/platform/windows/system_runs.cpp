// Hidden runs by word from the system folder, and the elevated runs through PowerShell's
// RunAs verb (the wrapper exits with the core's code, or 1223 when Start-Process fails).
#include "platform/system_runs.hpp"

#include "core_transfers.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/desktop.hpp"
#include "platform/windows/win_run.hpp"

namespace tovmira {

TrayResult run_hidden(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{system_program(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_and_wait(argv);
  if (!r) return std::unexpected(r.error());
  if (*r != 0) return std::unexpected(strf("{} failed", program));
  return std::string("OK");
}

TrayResult start_service_elevated() {
  return run_hidden("powershell", {"-NoProfile", "-Command",
                                   strf("Start-Process sc.exe -ArgumentList 'start {}' -Verb RunAs -WindowStyle Hidden",
                                        identity_get("app.service"))});
}

std::string powershell_quote(std::string_view text) {
  std::string out = "'\"";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "\"'";
}

std::string elevation_script(const std::string& core, const std::vector<std::string>& args) {
  std::string list;
  for (const auto& a : args) {
    if (!list.empty()) list += ",";
    list += powershell_quote(a);
  }
  return strf("try { $p = Start-Process -FilePath {} -ArgumentList @({}) -Verb RunAs -Wait -PassThru "
              "-WindowStyle Hidden -ErrorAction Stop; exit $p.ExitCode } catch { exit 1223 }",
              powershell_quote(core), list);
}

std::expected<ChildOutcome, std::string> run_core_as_admin(const CoreCommand& cmd,
                                                           const std::vector<std::string>& args) {
  return run_child({system_program("powershell"), "-NoProfile", "-NonInteractive", "-Command",
                    elevation_script(cmd.core, args)},
                   {}, true);
}

}  // namespace tovmira
