// `set`, `show`, `config-export` and `config-import`.
#include <algorithm>

#include "foundations/config.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/invite.hpp"
#include "foundations/text.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/private_file.hpp"
#include "service/pairing.hpp"
#include "platform/service_manager.hpp"
#include "service/boot.hpp"
#include "service/settings_commands.hpp"

namespace tovmira {

namespace {

constexpr std::size_t IMPORT_MAX = 1 << 20;

bool is_config_key(std::string_view key) {
  return std::find(CONFIG_KEYS.begin(), CONFIG_KEYS.end(), key) != CONFIG_KEYS.end();
}

std::string_view reduced_key(std::string_view key) {
  auto dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

// A settings text as the store would merge it, with the secrets of a config.ini backup
// unwrapped, or why not.
std::expected<std::string, std::string> importable_settings(std::string_view text) {
  std::string out;
  bool known = false;
  for (const auto& [full_key, value] : parse_ini(text)) {
    std::string_view key = reduced_key(full_key);
    if (!is_config_key(key)) continue;
    known = true;
    auto clear = unwrap_protected_value(key, value);
    if (!clear) return std::unexpected(clear.error());
    out += strf("{}={}\n", full_key, *clear);
  }
  if (!known) return std::unexpected(std::string("nothing to import: no known key=value line and no invite code"));
  return out;
}

std::string_view first_line(std::string_view text) {
  auto lf = text.find('\n');
  std::string_view line = text.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return trim_unicode(line);
}

}  // namespace

bool has_start_flag(CommandArgs args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--start"; });
}

std::optional<std::string> find_password_line(std::string_view text) {
  for (auto raw : split(text, '\n')) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string_view line = trim_unicode(raw);
    if (line.size() > 8 && line.starts_with("password=")) return std::string(line.substr(9));
    if (line == "password=") return std::string();
  }
  return std::nullopt;
}

int cmd_set(CommandArgs args) {
  auto saved = update_config([&](Config& cfg) -> std::expected<void, std::string> {
    for (const auto& arg : args) {
      auto eq = arg.find('=');
      const std::string key = arg.substr(0, eq == std::string::npos ? 0 : eq);
      if (eq == std::string::npos || !is_config_key(key)) {
        print_err(strf("ignored '{}' (expected key=value with a known key)\n", arg));
        continue;
      }
      const std::string value = arg.substr(eq + 1);
      if (!config_set(cfg, key, value)) {  // a value the store refuses is left out like a bad argument
        print_err(strf("ignored '{}' (expected key=value with a known key)\n", arg));
        continue;
      }
      if (key == "port_mapping" && parse_bool(value))
        print_err(
            "warning: port_mapping opens this device's UDP port on the router to the whole internet (NAT-PMP/PCP); "
            "enabled on your own responsibility\n");
    }
    return {};
  });
  if (!saved) {
    print_err(strf("save failed: {}\n", saved.error()));
    return 1;
  }
  return 0;
}

int cmd_show(CommandArgs) {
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
  const std::string text = export_config_text(load_config());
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
    auto in = read_file(path_from_utf8(source));
    if (!in) {
      print_err(in.error().text + "\n");
      return 1;
    }
    raw = std::move(*in);
  }
  const std::string_view text = trim_unicode(raw);
  const std::string_view line = first_line(text);

  std::expected<void, std::string> saved;
  // The code's own test comes first: a padded code holds '=' too.
  if (classify_invite_code(line) == InviteKind::NotACode) {
    auto settings = importable_settings(text);
    if (!settings) {
      print_err(settings.error() + "\n");
      return 1;
    }
    saved = update_config([&](Config& cfg) { return merge_config_text(cfg, *settings, CONFIG_KEYS); });
  } else {
    std::string password;
    if (auto line_pw = find_password_line(text))
      if (auto bytes = base64_decode(*line_pw)) {
        std::string pw(bytes->begin(), bytes->end());
        if (is_valid_utf8(pw)) password = std::move(pw);
      }
    saved = join_and_save(line, password);
  }
  if (!saved) {
    print_err(saved.error() + "\n");
    return 1;
  }
  if (has_start_flag(args)) {
    if (!start_service_now(logged_runner())) {
      print_err("settings saved, but the service did not start: the service manager refused (see above)\n");
      return 3;
    }
  }
  return 0;
}

}  // namespace tovmira
