#include "core_transfers.hpp"

#include <chrono>
#include <filesystem>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/desktop.hpp"
#include "platform/env.hpp"
#include "platform/host_tools.hpp"
#include "platform/process_info.hpp"
#include "platform/system_runs.hpp"
#include "platform/system_words.hpp"
#include "service/control_protocol.hpp"

namespace tovmira {

namespace {

std::string exit_status_text(uint32_t code) {
  if (code & 0x80000000u) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (int shift = 28; shift >= 0; shift -= 4) {
      char d = digits[(code >> shift) & 0xF];
      if (!hex.empty() || d != '0' || shift == 0) hex.push_back(d);
    }
    return "exit code: 0x" + hex;
  }
  return strf("exit code: {}", code);
}

TrayResult trimmed(TrayResult r) {
  if (r) return std::string(trim_unicode(*r));
  return r;
}

// The password of "lock {base64}", trimmed; none when the rest is not base64.
std::optional<std::string> lock_password(std::string_view arg) {
  std::string_view rest = arg.substr(5);
  if (auto eq = rest.find('='); eq != std::string_view::npos) rest = rest.substr(0, eq);
  auto bytes = base64_decode(rest);
  if (!bytes) return std::nullopt;
  return std::string(trim_unicode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

}  // namespace

std::optional<TrayResult> elevation_failure(const std::expected<ChildOutcome, std::string>& run) {
  if (!run || run->signal != 0) return std::nullopt;
  if (run->exit_code == 126) return std::unexpected(std::string(AUTHORIZATION_CANCELLED));
  // 127: no agent, not authorised, or pkexec itself failed; its own text says which.
  if (run->exit_code == 127) {
    std::string err(trim_unicode(utf8_lossy(run->err)));
    if (err.empty()) err = "pkexec exited with exit code: 127";
    return std::unexpected(err);
  }
  return std::nullopt;
}

TrayResult start_service_by_elevation(const CoreCommand& cmd, const std::string& unit) {
  const std::string elevator =
      cmd.elevator.find('/') != std::string::npos ? cmd.elevator : find_on_path(cmd.elevator).value_or("");
  if (elevator.empty()) return std::unexpected(strf("{}: not found", cmd.elevator));
  auto run = run_child({elevator, find_tool({"/usr/bin/systemctl", "/bin/systemctl"}), "start", unit}, {}, false);
  if (!run) return std::unexpected(run.error());
  if (auto refused = elevation_failure(run)) return *refused;
  if (run->signal != 0 || run->exit_code != 0) return std::unexpected(strf("{} failed", cmd.elevator));
  return std::string("OK");
}

CoreCommand default_core_command() { return core_command_for(core_exe_path()); }

CoreCommand core_command_for(const std::string& core) {
  CoreCommand cmd;
  cmd.core = core;
  // Never from PATH: an elevated run would give root rights to whatever a writable PATH entry holds.
  if (!path_from_utf8(cmd.core).is_absolute()) cmd.core = installed_core_path();
  cmd.data_dir = get_env("TOVMIRA_DIR");
  return cmd;
}

TrayResult core_run_result(const std::expected<ChildOutcome, std::string>& run) {
  if (!run) return std::unexpected(run.error());
  if (run->signal != 0) return std::unexpected(strf("tovmira was ended by signal {}", run->signal));
  if (run->exit_code == 1223) return std::unexpected(std::string(AUTHORIZATION_CANCELLED));
  if (run->exit_code == 0) return utf8_lossy(run->out);
  std::string err(trim_unicode(utf8_lossy(run->err)));
  if (!err.empty()) return std::unexpected(err);
  return std::unexpected("tovmira exited with " + exit_status_text(run->exit_code));
}

std::vector<std::string> elevated_argv(const CoreCommand& cmd, const std::string& elevator_path,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{elevator_path};
  // pkexec starts the program with a clean environment; the data folder must come along. env
  // would take a core path holding '=' for one more assignment, so a fixed shell line starts
  // the core from its own argument.
  if (cmd.data_dir) {
    argv.insert(argv.end(), {"/usr/bin/env", "TOVMIRA_DIR=" + *cmd.data_dir, "/bin/sh", "-c", "exec \"$0\" \"$@\""});
  }
  argv.push_back(cmd.core);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

TrayResult run_core_elevated(const CoreCommand& cmd, const std::vector<std::string>& args) {
  if (cmd.core.empty() || !path_from_utf8(cmd.core).is_absolute())
    return std::unexpected(core_not_found_text(cmd.core));
  auto run = run_core_as_admin(cmd, args);
  // config-import --start: saved, but the service would not start.
  if (run && run->signal == 0 && run->exit_code == 3) return std::unexpected(std::string(SAVED_NOT_STARTED));
  auto r = core_run_result(run);
  if (r) return std::string("OK");  // the core's output does not come back through the elevation
  return r;
}

TrayResult run_core_plain(const CoreCommand& cmd, const std::vector<std::string>& args, std::string_view input) {
  if (cmd.core.empty() || !path_from_utf8(cmd.core).is_absolute())
    return std::unexpected(core_not_found_text(cmd.core));
  std::vector<std::string> argv{cmd.core};
  argv.insert(argv.end(), args.begin(), args.end());
  return core_run_result(run_child(argv, input, true));
}

std::expected<PrivateTempFile, std::string> write_temp_ini(std::string_view text) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const long long ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  return PrivateTempFile::create(strf("tovmira-{}-{}.ini", static_cast<unsigned long long>(current_process_id()), ns), text);
}

TrayResult import_config_elevated(const CoreCommand& cmd, std::string_view text, bool start) {
  auto file = write_temp_ini(text);
  if (!file) return std::unexpected(file.error());
  std::vector<std::string> args{"config-import", file->path()};
  if (start) args.push_back("--start");
  return run_core_elevated(cmd, args);  // the file and its folder go when `file` does
}

TrayResult export_config_elevated(const CoreCommand& cmd) {
  auto file = write_temp_ini({});
  if (!file) return std::unexpected(file.error());
  auto r = run_core_elevated(cmd, {"config-export", file->path()});
  if (!r) return r;
  auto text = file->read();
  if (!text) return std::unexpected(text.error());
  if (!is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return *text;
}

std::string join_arg_to_import_text(std::string_view join_arg) {
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t at = 0; at < join_arg.size();) {
    const std::size_t start = at;
    auto c = utf8_next(join_arg, at);
    if (c && is_unicode_space(*c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(join_arg.substr(start, at - start));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  const std::string code = words.size() > 1 ? words[1] : std::string();
  if (words.size() > 2) return strf("{}\npassword={}\n", code, words[2]);
  return code + "\n";
}

TrayResult invite_by_core(const CoreCommand& cmd, std::string_view arg) {
  if (arg.size() > 4 && arg.starts_with("lock ")) {
    auto password = lock_password(arg);
    if (!password) return std::unexpected(std::string("the invite password is not valid base64"));
    // invite --lock reads one line: a longer password would lock the code with a part of it.
    if (password->find_first_of("\r\n") != std::string::npos)
      return std::unexpected(std::string("the invite password cannot contain a line break"));
    return trimmed(run_core_plain(cmd, {"invite", "--lock"}, *password + "\n"));
  }
  return trimmed(run_core_plain(cmd, {"invite"}));
}

TrayResult join_by_core(const CoreCommand& cmd, std::string_view join_arg, bool start) {
  return import_config_elevated(cmd, join_arg_to_import_text(join_arg), start);
}

TrayResult export_by_core(const CoreCommand& cmd) {
  if (auto r = run_core_plain(cmd, {"config-export"})) return r;
  return export_config_elevated(cmd);  // typically the settings need administrator rights
}

TrayResult import_by_core(const CoreCommand& cmd, std::string_view text, bool start) {
  return import_config_elevated(cmd, text, start);
}

TrayResult gen_secret_by_core(const CoreCommand& cmd) { return trimmed(run_core_plain(cmd, {"gen-secret"})); }

TrayResult boot_by_core(const CoreCommand& cmd, bool on) { return run_core_elevated(cmd, {"boot", on ? "on" : "off"}); }

}  // namespace tovmira
