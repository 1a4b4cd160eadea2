// `invite` (open, --lock, --short) and `join`.
#include <chrono>
#include <thread>

#include "foundations/config.hpp"
#include "foundations/invite.hpp"
#include "foundations/log.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "platform/console.hpp"
#include "platform/process_info.hpp"
#include "service/control_client.hpp"
#include "service/control_protocol.hpp"
#include "service/cli.hpp"
#include "service/pairing.hpp"
#include "service/settings_commands.hpp"

namespace tovmira {

namespace {

using namespace std::chrono_literals;

uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : uint64_t(s);
}

// Sleeps up to `d`, waking early for a console stop.
void nap(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!process_stop_flag().load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
}

// Where the code was made decides where its status is asked for.
enum class PairSource { daemon, local };

int cmd_invite_short() {
  install_console_stop_handler();
  std::string code;
  uint64_t expiry = 0;
  PairSource source = PairSource::daemon;
  auto reply = daemon_request("pair-create");
  if (!reply && control_port_not_ours(reply.error())) {
    print_err(reply.error() + "\n");
    return 1;
  }
  if (!reply || reply->empty() || *reply == "ERR bad token" || *reply == "ERR unknown command") {
    source = PairSource::local;
    auto made = pair_create(load_config());
    if (!made) {
      print_err(made.error() + "\n");
      return 1;
    }
    code = made->code;
    expiry = made->expiry;
  } else if (reply->starts_with("ERR")) {
    print_err(reply_error_tail(*reply) + "\n");
    return 1;
  } else {
    auto space = reply->find(' ');
    code = reply->substr(0, space);
    if (space != std::string::npos) expiry = parse_decimal(std::string_view(*reply).substr(space + 1)).value_or(0);
  }
  print_out(code + "\n");
  const uint64_t now = unix_seconds();
  const uint64_t left = expiry > now ? expiry - now : 0;
  print_err(strf("valid for {} min, one use; waiting for the other device\xE2\x80\xA6\n", (left + 59) / 60));

  auto withdraw = [&] {
    if (source == PairSource::daemon)
      (void)daemon_request("pair-cancel");
    else
      (void)pair_cancel_and_wait(6s);
  };
  // A session of our own ends with its thread joined: nothing may run on while the process ends.
  auto finish = [&](int code) {
    if (source == PairSource::local) (void)pair_cancel_and_wait(6s);
    return code;
  };
  for (;;) {
    nap(1s);
    if (process_stop_flag().load()) {
      withdraw();  // the code must not outlive the command
      print_err("invite withdrawn\n");
      return 1;
    }
    std::string status;
    if (source == PairSource::local) {
      status = pair_status();
    } else {
      auto r = daemon_request("pair-status");
      if (!r || r->empty() || r->starts_with("ERR")) {
        // A daemon that is away for a moment still holds the code: ask again until it expires.
        if (unix_seconds() <= expiry) continue;
        status = "expired";
      } else {
        status = *r;
      }
    }
    if (status.starts_with("joined ")) {
      print_err(strf("used by {}\n", status.substr(7)));
      nap(1s);
      return finish(0);
    }
    if (status.starts_with(PAIRING_FAILED_PREFIX)) {
      print_err(status.substr(PAIRING_FAILED_PREFIX.size()) + "\n");
      return finish(1);
    }
    if (status == "expired" || status == "none") {
      print_err("the code expired unused\n");
      return finish(1);
    }
    if (status.starts_with("waiting ") && !status.ends_with(" " + code)) {
      print_err("the code was replaced by a newer one\n");
      return finish(1);
    }
  }
}

}  // namespace

std::string prompt_line(std::string_view prompt, bool* unseen) {
  print_err(prompt);
  std::optional<std::string> line;
  {
    TerminalEchoOff quiet;
    if (unseen) *unseen = quiet.active();
    line = read_stdin_line();
  }
  if (!line || !is_valid_utf8(*line)) return {};
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  return *line;
}

std::expected<void, std::string> join_and_save(std::string_view code, std::string_view password) {
  // Resolving may wait for the pairing server; the lock is taken only for the change itself.
  auto open = resolve_invite_code(code, password, load_config());
  if (!open) return std::unexpected(open.error());
  return update_config([&](Config& cfg) { return apply_long_invite_owned(cfg, *open); });
}

void say_what_a_short_code_waits_for(std::string_view code) {
  if (classify_invite_code(code) != InviteKind::Short) return;
  print_err(strf("asking the pairing server {} for this code (up to 20 s)\n", settings_of(load_config()).pair_mqtt));
}

int cmd_invite(CommandArgs args) {
  if (args.size() > 1 || (args.size() == 1 && args[0] != "--short" && args[0] != "--lock")) {
    print_err("usage: tovmira invite [--lock|--short]\n");
    return 2;
  }
  if (!args.empty() && args[0] == "--short") return cmd_invite_short();
  const Config cfg = load_config();
  if (config_get(cfg, "secret").empty()) {
    print_err(std::string(NO_SECRET_TEXT) + "\n");
    return 1;
  }
  if (!args.empty()) {  // --lock
    bool unseen = false;
    const std::string password = prompt_line("password for this invite: ", &unseen);
    if (password.empty()) {
      print_err("empty password\n");
      return 2;
    }
    // Typed without seeing it: once more, so that a typo does not lock the code for good. A
    // program that feeds the password gives it once.
    if (unseen && prompt_line("the same password again: ") != password) {
      print_err("the passwords differ; nothing was made\n");
      return 2;
    }
    print_out(make_locked_invite_code(cfg, password) + "\n");
    return 0;
  }
  print_out(make_invite_code(cfg) + "\n");
  return 0;
}

int cmd_join(CommandArgs args) {
  if (args.empty()) return refuse_with_usage_line("join");
  std::string code;
  for (const auto& a : args) code += (code.empty() ? "" : " ") + a;  // a code pasted with spaces
  std::string password;
  if (classify_invite_code(code) == InviteKind::Locked) password = prompt_line("invite password: ");
  say_what_a_short_code_waits_for(code);
  if (auto r = join_and_save(code, password); !r) {
    print_err(r.error() + "\n");
    return 1;
  }
  print_out("saved; run `tovmira run` or start from the tray\n");
  return 0;
}

}  // namespace tovmira
