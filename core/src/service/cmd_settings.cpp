// `set`, `show`, `config-export` and `config-import`.
#include <algorithm>

#include "foundations/config.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/invite.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/private_file.hpp"
#include "service/pairing.hpp"
#include "platform/service_manager.hpp"
#include "service/boot.hpp"
#include "service/control_client.hpp"
#include "service/cli.hpp"
#include "service/instance_lock.hpp"
#include "service/settings_commands.hpp"

namespace tovmira {

namespace {

constexpr std::size_t IMPORT_MAX = 1 << 20;

// One key=value as `set` and `config-import` judge it: the key must be one of the 28 and the
// value pass its check. `shown` is the argument or line as the user wrote it.
std::optional<std::string> setting_pair_error(std::string_view key, std::string_view value, std::string_view shown) {
  if (!is_config_key(key)) return strf("unknown key '{}' in '{}' (keys: {})", key, shown, config_keys_text());
  return check_setting(key, value);
}

// A settings text as the store would merge it, with the secrets of a config.ini backup
// A settings text as the store would merge it, with the secrets of a config.ini backup
// unwrapped: the text, the keys it sets and its unknown keys, refused as `set` words them; or
// why not. A value that does not open here passes only when it is the one stored now (a form or
// an export given back), which the store then keeps byte for byte.
struct ImportText {
  std::string text;
  std::vector<std::string> keys;
  std::vector<std::string> refusals;
};
std::expected<ImportText, std::string> importable_settings(std::string_view text, const Config& stored) {
  ImportText out;
  for (const auto& [full_key, value] : parse_ini(text)) {
    std::string_view key = reduce_key(full_key);
    if (!is_config_key(key)) {
      out.refusals.push_back(*setting_pair_error(key, value, strf("{}={}", key, value)));
      continue;
    }
    auto clear = unwrap_protected_value(key, value);
    if (!clear && value != config_get(stored, key)) return std::unexpected(clear.error());
    if (std::find(out.keys.begin(), out.keys.end(), key) == out.keys.end()) out.keys.emplace_back(key);
    out.text += strf("{}={}\n", full_key, clear.value_or(value));
  }
  if (out.keys.empty() && out.refusals.empty())
    return std::unexpected(std::string("nothing to import: no known key=value line and no invite code"));
  return out;
}

// An export shows a secret this machine cannot unseal (config.ini from another machine) as
// empty: that empty line in the text imported back keeps the secret as stored rather than
// wiping it (or refusing the whole text for a missing secret).
void keep_sealed_secrets_left_empty(const Config& before, Config& after) {
  for (auto key : SECRET_KEYS) {
    const auto was = before.find(std::string(key));
    if (was == before.end() || !config_get(after, key).empty()) continue;
    if (!unwrap_protected_value(key, was->second)) after[std::string(key)] = was->second;
  }
}

// Trimmed: a carriage return before the line feed goes with the other white space.
std::string_view first_line(std::string_view text) { return trim_unicode(text.substr(0, text.find('\n'))); }

std::optional<std::string> set_argument_error(std::string_view arg) {
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return strf("'{}' is not key=value (example: tovmira set mtu=1300)", arg);
  return setting_pair_error(arg.substr(0, eq), arg.substr(eq + 1), arg);
}

// Applies a change under the settings lock. The values that only fail together (an address
// outside a new subnet) are refused like the others: 2; a failed save: 1; else 0.
int save_change(const std::function<std::expected<void, std::string>(Config&)>& change) {
  bool refused = false;
  auto saved = update_config([&](Config& cfg) -> std::expected<void, std::string> {
    const Config before = cfg;
    if (auto r = change(cfg); !r) return r;
    if (auto err = check_changed_settings(before, cfg)) {
      refused = true;
      return std::unexpected(*err);
    }
    return {};
  });
  if (saved) return 0;
  print_err(refused ? saved.error() + "\n" : strf("save failed: {}\n", saved.error()));
  return refused ? 2 : 1;
}

// A running network reads its settings only when it starts. Only the daemon of this data folder
// (it takes our token) runs on these settings; without it, a `run` of this folder holds the
// network lock.
void say_when_a_network_runs() {
  if (auto status = daemon_request("status"); status && status->starts_with("version=")) {
    if (status->find("\nstate=stopped") != std::string::npos) return;
    print_out("saved; the running network uses it after a reconnect (tovmira-tray Connect, or restart the service)\n");
    return;
  }
  if (auto pid = network_lock_holder())
    print_out(strf("saved; the running network (tovmira run, pid {}) uses it after a restart (Ctrl+C, then run it "
                   "again)\n",
                   *pid));
}

}  // namespace

bool has_start_flag(CommandArgs args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--start"; });
}

std::optional<std::string> find_password_line(std::string_view text) {
  // Trimming also drops a carriage return before the line feed.
  for (auto raw : split(text, '\n')) {
    std::string_view line = trim_unicode(raw);
    if (line.starts_with("password=")) return std::string(line.substr(9));
  }
  return std::nullopt;
}

int cmd_set(CommandArgs args) {
  if (args.empty()) return refuse_with_usage_line("set");
  bool refused = false;
  for (const std::string& arg : args)
    if (auto err = set_argument_error(arg)) {
      print_err(*err + "\n");
      refused = true;
    }
  if (refused) return 2;
  if (int code = save_change([&](Config& cfg) -> std::expected<void, std::string> {
        for (const std::string_view arg : args) {
          const auto eq = arg.find('=');
          if (auto r = config_set(cfg, arg.substr(0, eq), arg.substr(eq + 1)); !r) return r;
        }
        return {};
      });
      code != 0)
    return code;
  for (const std::string_view arg : args) {
    const auto eq = arg.find('=');
    const std::string_view key = arg.substr(0, eq), value = arg.substr(eq + 1);
    if (key == "port_mapping" && parse_bool(value))
      print_err(
          "warning: port_mapping opens this device's UDP port on the router to the whole internet (NAT-PMP/PCP); "
          "enabled on your own responsibility\n");
    if (auto note = setting_note(key, value)) print_err(*note + "\n");
  }
  say_when_a_network_runs();
  return 0;
}

int cmd_show(CommandArgs) {
  // The defaults in place of a file that is there but unreadable would show settings it does not hold.
  if (auto err = config_read_error()) {
    print_err(strf("cannot read the settings: {}\n", *err));
    return 1;
  }
  const Config cfg = load_config();
  std::string out = strf("# {}\n", path_to_utf8(data_dir() / "config.ini"));
  for (auto key : CONFIG_KEYS) {
    std::string value = config_get(cfg, key);
    if (is_secret_key(key) && !value.empty()) value = "********";
    out += strf("{}={}\n", key, value);
  }
  print_out(out);
  return 0;
}

int cmd_config_export(CommandArgs args) {
  const std::string text = export_config_text(settings_as_stored());
  if (args.empty()) {
    print_out(text);
    return 0;
  }
  if (auto r = write_secret_file(path_from_utf8(args[0]), text); !r) {
    print_err(r.error() + "\n");
    return 1;
  }
  return 0;
}

int cmd_config_import(CommandArgs args) {
  const std::string source = args.empty() ? "-" : args[0];
  std::string raw;
  if (source == "-") {
    auto in = read_stdin_all(IMPORT_MAX);
    if (!in) {
      print_err(strf("{}: cannot read standard input (or more than {} bytes)\n", source, IMPORT_MAX));
      return 1;
    }
    raw = std::move(*in);
  } else {
    auto in = read_regular_file(path_from_utf8(source), IMPORT_MAX);
    if (!in) {
      print_err((in.error().kind == FileErrorKind::too_large ? strf("{}: file too large (over 1 MiB)", source)
                                                              : in.error().text) +
                "\n");
      return 1;
    }
    raw = std::move(*in);
  }
  if (auto line = first_invalid_utf8_line(raw)) {
    print_err(strf("{} is not valid UTF-8 (line {}); nothing was imported\n", source, *line));
    return 1;
  }
  const std::string_view text = trim_unicode(raw);
  const std::string_view line = first_line(text);

  // The code's own test comes first: a padded code holds '=' too.
  if (classify_invite_code(line) == InviteKind::NotACode) {
    auto stored = load_config_for_change();
    auto settings = importable_settings(text, stored ? stored->cfg : Config{});
    if (!settings) {
      print_err(settings.error() + "\n");
      return 1;
    }
    if (!settings->refusals.empty()) {
      for (const auto& r : settings->refusals) print_err(r + "\n");
      return 2;
    }
    if (int code = save_change([&](Config& cfg) -> std::expected<void, std::string> {
          // Judged again against the values as they are under the lock: a sealed value kept
          // as given must still be the one stored.
          auto now = importable_settings(text, cfg);
          if (!now) return std::unexpected(now.error());
          const Config before = cfg;
          if (auto r = merge_config_text(cfg, now->text, CONFIG_KEYS); !r) return r;
          keep_sealed_secrets_left_empty(before, cfg);
          return {};
        });
        code != 0)
      return code;
    const std::size_t n = settings->keys.size();
    print_out(strf("imported {} setting{}\n", n, n == 1 ? "" : "s"));
  } else {
    std::string password;
    if (auto line_pw = find_password_line(text))
      if (auto bytes = base64_decode(*line_pw)) {
        std::string pw(bytes->begin(), bytes->end());
        if (is_valid_utf8(pw)) password = std::move(pw);
      }
    say_what_a_short_code_waits_for(line);
    if (auto saved = join_and_save(line, password); !saved) {
      print_err(saved.error() + "\n");
      return 1;
    }
  }
  if (has_start_flag(args)) {
    if (!restart_service_now(logged_runner())) {  // a running one reads the new settings
      print_err("settings saved, but the service did not start: the service manager refused (see above)\n");
      return 3;
    }
  }
  return 0;
}

}  // namespace tovmira
