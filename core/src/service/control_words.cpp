// The control words the daemon answers, in one table.
#include <algorithm>

#include "engine/peers_listing.hpp"
#include "foundations/config.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "service/boot.hpp"
#include "service/commands.hpp"
#include "service/control_protocol.hpp"
#include "service/control_server.hpp"
#include "service/settings_words.hpp"

namespace tovmira {

namespace {

std::string word_status(const std::shared_ptr<DaemonState>& state, std::string_view) {
  Config cfg = state->hooks.load_settings();
  std::string out = strf("version={}\nautoconnect={}\nconfigured={}\n", app_version(),
                         config_get_bool(cfg, "autoconnect") ? 1 : 0, config_get(cfg, "secret").empty() ? 0 : 1);
  std::lock_guard lock(state->mutex);
  if (state->stop_flag->load()) return out + "state=stopping\n";
  if (!state->busy.empty()) return out + strf("state={}\n", state->busy);
  if (!state->session || !state->session->status) {
    if (state->session) return out + "state=connecting\n";  // a session without status (stand-ins)
    return out + strf("state=stopped\nerror={}\n", state->last_error);
  }
  return out + network_status_text(*state->session);
}

std::string word_peers(const std::shared_ptr<DaemonState>& state, std::string_view) {
  std::lock_guard lock(state->mutex);
  if (!state->session || !state->session->shared) return {};
  return peers_listing(*state->session->shared);
}

std::string word_start(const std::shared_ptr<DaemonState>& state, std::string_view) {
  return request_start_stop(state, true, false);
}
std::string word_stop(const std::shared_ptr<DaemonState>& state, std::string_view) {
  return request_start_stop(state, false, false);
}

std::string word_logs(const std::shared_ptr<DaemonState>&, std::string_view argument) {
  std::size_t n = parse_logs_count(argument);
  std::string out;
  if (n == 0) return out;
  for (const auto& line : log_history(std::min(n, LOG_HISTORY_LINES))) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string word_getcfg(const std::shared_ptr<DaemonState>&, std::string_view) {
  return export_config_text(settings_as_stored());
}

std::string word_setcfg(const std::shared_ptr<DaemonState>& state, std::string_view argument) {
  auto bytes = base64_decode(argument);
  if (!bytes) return "ERR bad config";
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return "ERR bad config";
  auto saved = update_config([&](Config& cfg) { return merge_config_text(cfg, text, CONFIG_KEYS); });
  if (!saved) return strf("ERR {}", saved.error());
  log_line("settings saved");
  return restart_for_new_settings(state);
}

std::string word_autoconnect(const std::shared_ptr<DaemonState>&, std::string_view argument) {
  auto r = set_start_at_boot(parse_bool(argument));
  return r ? std::string("OK") : strf("ERR {}", r.error());
}

std::string word_datadir(const std::shared_ptr<DaemonState>&, std::string_view) { return path_to_utf8(data_dir()); }

std::string word_gensecret(const std::shared_ptr<DaemonState>&, std::string_view) { return make_secret(); }

std::string word_invite(const std::shared_ptr<DaemonState>&, std::string_view argument) {
  return invite_reply(argument);
}

// Runs on a thread of its own: a short code may wait for the pairing server.
std::string word_join(const std::shared_ptr<DaemonState>& state, std::string_view argument) {
  auto joined = join_apply(argument);
  if (!joined) return strf("ERR {}", joined.error());
  return *joined ? request_start_stop(state, true, false) : std::string("OK");
}

std::string word_pair_create(const std::shared_ptr<DaemonState>&, std::string_view) { return pair_create_reply(); }
std::string word_pair_status(const std::shared_ptr<DaemonState>&, std::string_view) { return pair_status_reply(); }
std::string word_pair_cancel(const std::shared_ptr<DaemonState>&, std::string_view) { return pair_cancel_reply(); }

constexpr ControlWord WORDS[] = {
    {"status", word_status},
    {"peers", word_peers},
    {"start", word_start},
    {"stop", word_stop},
    {"logs", word_logs},
    {"getcfg", word_getcfg},
    {"setcfg", word_setcfg},
    {"invite", word_invite},
    {"join", word_join, true},
    {"autoconnect", word_autoconnect},
    {"datadir", word_datadir},
    {"gensecret", word_gensecret},
    {"pair-create", word_pair_create},
    {"pair-status", word_pair_status},
    {"pair-cancel", word_pair_cancel},
};

}  // namespace

std::span<const ControlWord> control_words() { return WORDS; }

}  // namespace tovmira
