#include "service/settings_words.hpp"

#include "foundations/config.hpp"
#include "foundations/invite.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "service/control_protocol.hpp"
#include "service/pairing.hpp"
#include "service/settings_commands.hpp"

namespace tovmira {

std::string invite_reply(std::string_view argument) {
  // "lock" with its password trimmed away asks for a locked code all the same.
  if (trim_ascii(argument) == "lock") return "ERR empty password";
  auto args = parse_invite_arguments(argument);
  if (!args) return "ERR " + args.error();
  const Config cfg = load_config();
  if (config_get(cfg, "secret").empty()) return strf("ERR {}", NO_SECRET_TEXT);
  return args->locked ? make_locked_invite_code(cfg, args->password) : make_invite_code(cfg);
}

std::expected<bool, std::string> join_apply(std::string_view argument) {
  const JoinArguments args = parse_join_arguments(argument);
  if (auto r = join_and_save(args.code, args.password); !r) return std::unexpected(r.error());
  log_line("joined network from invite code");
  return args.connect;
}

std::string pair_create_reply() {
  auto made = pair_create(load_config());
  if (!made) return "ERR " + made.error();
  return strf("{} {}", made->code, made->expiry);
}

std::string pair_status_reply() { return pair_status(); }

std::string pair_cancel_reply() {
  pair_cancel();
  return "OK";
}

}  // namespace tovmira
