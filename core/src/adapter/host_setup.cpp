#include "adapter/host_setup.hpp"

#include "foundations/datadir.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/adapter_registry.hpp"
#include "platform/private_file.hpp"

namespace tovmira {

namespace {

constexpr std::size_t FAILED_OUTPUT_CHARS = 200;
constexpr std::string_view REVERT_FILE = "revert.state";
constexpr std::string_view BROADCAST_ROUTES[] = {"255.255.255.255/32", "224.0.0.0/4"};

std::string join(std::span<const std::string> texts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(sep);
    out += texts[i];
  }
  return out;
}

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    auto c = utf8_next(s, at);
    append_utf8(out, c ? *c : U'\uFFFD');
  }
  return out;
}

std::string clean_output(std::string_view s) { return std::string(trim_unicode(lossy_utf8(s))); }

// PowerShell ends a single-quoted string at any of these; each is doubled to stand for itself.
bool is_ps_quote(char32_t c) { return c == U'\'' || (c >= U'\u2018' && c <= U'\u201B'); }

std::string ps_quote_doubled(std::string_view name) {
  std::string out;
  std::size_t at = 0;
  while (at < name.size()) {
    std::size_t start = at;
    auto c = utf8_next(name, at);
    std::string_view piece = name.substr(start, at - start);
    out += piece;
    if (c && is_ps_quote(*c)) out += piece;
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto hit = text.find(from, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(to);
    at = hit + from.size();
  }
  out.append(text.substr(at));
  return out;
}

bool run_step(const Command& cmd) { return cmd.empty() || run_command_logged(cmd); }

void run_quiet_step(const Command& cmd) {
  if (!cmd.empty()) run_command_quiet(cmd);
}

std::string captured_answer(const Command& cmd) {
  if (cmd.empty()) return {};
  auto built = build_command(cmd);
  if (!built) return {};
  auto r = host_env().run(*built, true);
  if (!r || r->exit_code != 0) return {};
  return clean_output(r->out);
}

}  // namespace

HostEnv system_host_env() {
  HostEnv env;
  env.connection_name = [](std::string_view guid) { return adapter_connection_name(guid); };
  env.run = [](std::span<const std::string> argv, bool capture) { return run_process(argv, capture); };
  env.commands = &system_host_commands();
  env.executable_path = [] { return current_executable_path(); };
  return env;
}

HostEnv& host_env() {
  static HostEnv env = system_host_env();
  return env;
}

ScopedHostEnv::ScopedHostEnv(HostEnv env) : saved_(std::move(host_env())) { host_env() = std::move(env); }
ScopedHostEnv::~ScopedHostEnv() { host_env() = std::move(saved_); }

std::string interface_placeholder(std::string_view guid) { return strf("<<if:{}>>", guid); }

std::optional<std::string> expand_interface_placeholders(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    auto hit = text.find("<<if", at);
    if (hit == std::string_view::npos) break;
    std::string_view rest = text.substr(hit + 4);
    bool ps;
    std::size_t id_start;
    if (rest.starts_with("ps:")) {
      ps = true;
      id_start = hit + 7;
    } else if (rest.starts_with(":")) {
      ps = false;
      id_start = hit + 5;
    } else {
      out.append(text.substr(at, hit + 4 - at));
      at = hit + 4;
      continue;
    }
    auto close = text.find(">>", id_start);
    if (close == std::string_view::npos) return std::nullopt;
    auto name = host_env().connection_name(text.substr(id_start, close - id_start));
    if (!name) return std::nullopt;
    out.append(text.substr(at, hit - at));
    out.append(ps ? ps_quote_doubled(*name) : *name);
    at = close + 2;
  }
  out.append(text.substr(at));
  return out;
}

std::optional<Command> build_command(std::span<const std::string> texts) {
  if (texts.empty()) return std::nullopt;
  Command cmd;
  cmd.reserve(texts.size());
  for (const auto& t : texts) {
    auto e = expand_interface_placeholders(t);
    if (!e) return std::nullopt;
    cmd.push_back(std::move(*e));
  }
  return cmd;
}

std::string failed_output_text(std::string_view err, std::string_view out) {
  std::string both = clean_output(err) + clean_output(out);
  std::size_t at = 0;
  for (std::size_t n = 0; n < FAILED_OUTPUT_CHARS && at < both.size(); ++n) utf8_next(both, at);
  both.resize(at);
  return both;
}

bool run_command_logged(std::span<const std::string> texts) {
  auto cmd = build_command(texts);
  if (!cmd) return false;
  auto r = host_env().run(*cmd, true);
  if (!r) return false;
  if (r->exit_code == 0) return true;
  log_line(strf("cmd failed: {} -> {}", join(texts, ' '), failed_output_text(r->err, r->out)));
  return false;
}

bool run_command_quiet(std::span<const std::string> texts) {
  auto cmd = build_command(texts);
  if (!cmd) return false;
  auto r = host_env().run(*cmd, false);
  return r && r->exit_code == 0;
}

void record_revert(std::span<const std::string> texts) {
  if (texts.empty()) return;
  for (const auto& t : texts) {
    if (t.find_first_of("\t\r\n") != std::string::npos) return;
  }
  append_private_file(data_file(REVERT_FILE), join(texts, '\t') + "\n");
}

std::vector<Command> parse_revert_lines(std::string_view text) {
  std::vector<Command> out;
  auto lines = split(text, '\n');
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    Command cmd;
    for (auto part : split(line, '\t')) cmd.emplace_back(part);
    if (cmd.empty() || cmd[0].empty()) continue;
    out.push_back(std::move(cmd));
  }
  return out;
}

std::expected<void, std::string> revert_system_changes() {
  auto undone = revert_system_changes_counted();
  if (!undone) return std::unexpected(undone.error());
  return {};
}

std::expected<std::size_t, std::string> revert_system_changes_counted() {
  std::size_t undone = 0;
  auto dir = usable_data_dir();  // a folder others may write to holds no trusted commands
  if (!dir) {
    if (!std::filesystem::exists(data_file(REVERT_FILE))) return undone;
    log_line(strf("not reverting system changes: {}", dir.error()));
    return std::unexpected(dir.error());
  }
  auto path = *dir / std::string(REVERT_FILE);
  auto text = read_owned_file(path);
  if (!text) {
    if (text.error().kind == OwnedReadError::not_found) return undone;
    log_line(strf("not reverting system changes: {}", text.error().text));
    return std::unexpected(text.error().text);
  }
  for (const auto& cmd : parse_revert_lines(*text)) {
    if (!host_env().commands->is_recorded_undo(cmd)) {
      log_line(strf("revert: skipped a line this program does not write ({} texts)", cmd.size()));
      continue;
    }
    run_command_quiet(cmd);
    ++undone;
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return undone;
}

std::expected<void, std::string> set_ipv4_address(std::string_view guid, Ipv4 ip, unsigned prefix) {
  const auto& cmds = *host_env().commands;
  std::string a = interface_placeholder(guid);
  for (const auto& c : cmds.clear_address(a)) run_quiet_step(c);
  if (!run_command_logged(cmds.set_address(a, ip, prefix))) return std::unexpected(std::string(cmds.set_address_error()));
  return {};
}

void configure_tap_interface(std::string_view placeholder, Ipv4 net, unsigned prefix, uint32_t mtu,
                             bool games_broadcast) {
  const auto& cmds = *host_env().commands;
  const std::string a(placeholder);
  const std::string p = replace_all(a, "<<if:", "<<ifps:");
  const std::string name = expand_interface_placeholders(a).value_or("");

  run_step(cmds.set_mtu(a, mtu));

  auto plan = cmds.metric_plan(a, p, captured_answer(cmds.metric_query(a, p)));
  if (!plan.set.empty() && run_command_logged(plan.set) && !plan.undo.empty()) record_revert(plan.undo);
  log_line(strf("{}: IPv4 metric 1 (was {})", name, plan.was.empty() ? std::string("unknown") : plan.was));

  run_step(cmds.set_private_profile(p));

  run_quiet_step(cmds.firewall_delete(FirewallRule::lan));
  run_quiet_step(cmds.firewall_delete(FirewallRule::core));
  if (run_step(cmds.firewall_add_lan(net, prefix))) record_revert(cmds.firewall_delete(FirewallRule::lan));
  if (run_step(cmds.firewall_add_core(host_env().executable_path())))
    record_revert(cmds.firewall_delete(FirewallRule::core));

  if (!games_broadcast) return;
  for (auto route : BROADCAST_ROUTES) {
    auto add = cmds.route_add(route, a);
    if (!add.empty() && run_command_quiet(add)) {
      record_revert(cmds.route_add_undo(route, a));
    } else if (run_step(cmds.route_set(route, a))) {
      record_revert(cmds.route_set_undo(route, a));
    }
  }
}

}  // namespace tovmira
