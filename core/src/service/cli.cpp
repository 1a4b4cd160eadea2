#include "service/cli.hpp"

#include <algorithm>
#include <cstdio>

#include "foundations/config.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"
#include "service/commands.hpp"

namespace tovmira {

namespace {
struct Command {
  std::string_view word;
  int (*run)(CommandArgs);
  PreCheck check;
};

constexpr Command COMMANDS[] = {
    {"run", cmd_run, PreCheck::none},
    {"daemon", cmd_daemon, PreCheck::none},
    {"service", cmd_service, PreCheck::none},
    {"set", cmd_set, PreCheck::administrator},
    {"show", cmd_show, PreCheck::readable_settings},
    {"invite", cmd_invite, PreCheck::readable_settings},
    {"join", cmd_join, PreCheck::administrator},
    {"gen-secret", cmd_gen_secret, PreCheck::none},
    {"nat-check", cmd_nat_check, PreCheck::none},
    {"tap-check", cmd_tap_check, PreCheck::none},
    {"doctor", cmd_doctor, PreCheck::none},
    {"boot", cmd_boot, PreCheck::administrator},
    {"config-export", cmd_config_export, PreCheck::readable_settings},
    {"config-import", cmd_config_import, PreCheck::administrator},
    {"revert", cmd_revert, PreCheck::none},
    {"service-install", cmd_service_install, PreCheck::none},
    {"service-uninstall", cmd_service_uninstall, PreCheck::none},
    {"version", cmd_version, PreCheck::none},
    {"--version", cmd_version, PreCheck::none},
    {"-V", cmd_version, PreCheck::none},
};

const Command* find_command(std::string_view word) {
  for (const auto& c : COMMANDS)
    if (c.word == word) return &c;
  return nullptr;
}

// A placeholder host: the example must never name a real broker.
constexpr std::string_view EXAMPLE_BROKER = "broker.example.net:1883";
}  // namespace

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string usage_text() {
  const std::string keys = config_keys_text();
  std::string out = strf("{} {} \xE2\x80\x94 {}\n{}\n", app_name(), app_version(), identity_get("app.description"),
                         identity_get("app.github"));
  out +=
      "\n"
      "USAGE:\n"
      "  tovmira run [--key value ...]   connect in the foreground (Ctrl+C disconnects and reverts)\n"
      "  tovmira daemon                  background service used by the tray (needs admin/root)\n"
      "  tovmira service                 the daemon as the system's service manager starts it (needs admin/root)\n"
      "  tovmira set key=value ...       change saved settings\n"
      "  tovmira show                    print saved settings (secrets hidden)\n"
      "  tovmira invite [--lock|--short] print an invite code (--lock: with a password; --short: 10 min, one use)\n"
      "  tovmira join <code>             save the network from an invite code\n"
      "  tovmira gen-secret              print a random secret\n"
      "  tovmira nat-check [h:p,h:p,..]  measure this network's NAT type (STUN to 2-3 servers on different IPs)\n"
      "  tovmira tap-check               exit 0 when a TAP adapter is installed, else 1\n"
      "  tovmira doctor                  check this device: duplicate services, other VPNs/bridges, versions, NAT\n"
      "  tovmira boot on|off             connect automatically at boot (enables the service; admin)\n"
      "  tovmira config-export [file]    print settings incl. secrets (admin; used by the tray)\n"
      "  tovmira config-import <file|-> [--start]  merge key=value lines or an invite code, optionally start the "
      "service\n"
      "  tovmira revert                  undo leftover firewall/route changes\n"
      "  tovmira service-install|service-uninstall\n"
      "  tovmira version\n"
      "\n";
  out += strf("KEYS: {}\n\nEXAMPLE:\n  tovmira run --secret 6170358 --topic friends --mqtt {}\n\n", keys,
              EXAMPLE_BROKER);
  return out;
}

PreCheck pre_check_of(std::string_view word) {
  const Command* c = find_command(word);
  return c ? c->check : PreCheck::none;
}

std::optional<int> run_pre_check(PreCheck check) {
  if (check == PreCheck::none) return std::nullopt;
  const std::filesystem::path path = data_dir() / "config.ini";
  auto refuse = [&] {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    print_err(strf("{}: needs administrator rights, run this with {}\n", path_to_utf8(ec ? path : full),
                   administrator_hint()));
    return 1;
  };
  auto text = read_file(path);
  if (!text && text.error().kind == FileErrorKind::access_denied) return refuse();
  if (check == PreCheck::administrator && !is_administrator() && !get_env("TOVMIRA_DIR")) return refuse();
  return std::nullopt;
}

std::string command_usage_line(std::string_view word) {
  if (word == "--version" || word == "-V") word = "version";
  const std::string text = usage_text();
  for (auto line : split(text, '\n')) {
    if (!line.starts_with("  tovmira ")) continue;
    std::string_view rest = line.substr(10);
    for (auto form : split(rest.substr(0, rest.find(' ')), '|'))
      if (form == word) return std::string(line) + "\n";
  }
  return {};
}

int refuse_with_usage_line(std::string_view word) {
  print_err(strf("usage:\n{}", command_usage_line(word)));
  return 2;
}

int cli_main(std::span<const std::string> args) {
  const std::string_view word = args.empty() ? std::string_view() : std::string_view(args[0]);
  const Command* c = find_command(word);
  if (c == nullptr) {
    // Asked for: nothing at all, or help in one of its usual spellings.
    if (args.empty() || word == "help" || word == "--help" || word == "-h") {
      print_out(usage_text());
      return 0;
    }
    print_err(strf("unknown command '{}'\n{}", word, usage_text()));
    return 2;
  }
  // Asking for help never runs the command (`daemon --help` must not start a daemon).
  if (std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    print_out(strf("usage:\n{}", command_usage_line(word)));
    return 0;
  }
  if (auto refused = run_pre_check(c->check)) return *refused;
  return c->run(args.subspan(1));
}

}  // namespace tovmira
