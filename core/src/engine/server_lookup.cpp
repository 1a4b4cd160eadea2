#include "engine/server_lookup.hpp"

#include <algorithm>

#include "engine/engine_loop.hpp"
#include "engine/stun_steps.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {

using namespace std::chrono_literals;

bool waiting_too_long(const ServerName& n, EngineInstant now) {
  return !n.addr && (n.failed || (n.asking && now - n.asking_since >= LOOKUP_SLOW_AFTER));
}

std::string stun_unresolved_text(std::string_view host) { return strf("cannot resolve STUN server {}", host); }

void set_lookup_error(SharedStatus& status, const std::string& text) {
  std::lock_guard lock(status.mu);
  status.status.lookup_error = text;
}

}  // namespace

void apply_server_addresses(EngineState& state) {
  ServerLookups& l = state.lookups;
  if (!state.stun_host.empty()) {
    if (auto a = server_address(l, state.stun_host); a && a != state.stun_server) {
      state.stun_server = a;
      state.keepalive_sent_at.reset();  // ask the new address at once
      state.unanswered_since.reset();
      std::lock_guard lock(state.net_status->mu);
      if (state.net_status->status.stun_error == stun_unresolved_text(state.stun_host))
        state.net_status->status.stun_error.clear();
    }
  }
  if (!state.turn_host.empty()) {
    auto a = server_address(l, state.turn_host);
    if (a && (!state.turn_client || state.turn_client->server != a)) {
      if (state.turn_client) {
        turn_network_reset(state);
        state.turn_client->server = a;
      } else {
        state.turn_client = make_turn_client(state.turn_user, state.turn_pass, a);
      }
      state.engine_shared->turn_server_at.store(a);
      state.turn_unanswered_since.reset();
      state.presence_dirty = true;
    }
  }
  auto servers = pick_nat_check_servers(state.nat_check_names,
                                        [&l](const std::string& t) { return server_address(l, t); });
  std::vector<Endpoint> sources;
  if (state.stun_server) sources.push_back(*state.stun_server);
  for (const auto& s : servers) sources.push_back(s.addr);
  state.engine_shared->set_stun_sources(sources);
  if (servers != state.nat_check_servers) {
    // A running check indexes the old list.
    state.running_nat_check.reset();
    state.nat_check_servers = std::move(servers);
    state.nat_check_due = true;
  }
}

std::optional<Endpoint> literal_endpoint(std::string_view text, uint16_t default_port) {
  auto [host, port] = split_host_port(text, default_port);
  if (auto ip = parse_ipv4(host)) return Endpoint{*ip, port};
  return std::nullopt;
}

void resolver_thread_main(ChannelPtr<std::string> requests, ChannelPtr<LookupAnswer> answers,
                          std::shared_ptr<const std::atomic<bool>> stop, ResolveFn resolve) {
  while (!stop->load()) {
    auto text = requests->recv_for(100ms);
    if (!text) continue;
    auto addr = resolve(*text, STUN_DEFAULT_PORT);
    answers->send(LookupAnswer{std::move(*text), addr});
  }
}

void follow_server_name(ServerLookups& lookups, const std::string& text) {
  if (text.empty() || lookups.names.contains(text)) return;
  ServerName& n = lookups.names[text];
  n.addr = literal_endpoint(text, STUN_DEFAULT_PORT);
}

std::optional<Endpoint> server_address(const ServerLookups& lookups, const std::string& text) {
  auto it = lookups.names.find(text);
  return it == lookups.names.end() ? std::nullopt : it->second.addr;
}

void lookup_again(ServerLookups& lookups, const std::string& text) {
  auto it = lookups.names.find(text);
  if (it == lookups.names.end() || literal_endpoint(text, STUN_DEFAULT_PORT)) return;
  it->second.again = true;
}

void lookup_unresolved_now(ServerLookups& lookups) {
  for (auto& [text, n] : lookups.names)
    if (!n.addr) n.asked_at.reset();
}

void server_lookup_step(EngineState& state, EngineInstant now) {
  ServerLookups& l = state.lookups;
  if (l.requests) {
    for (auto& [text, n] : l.names) {
      // A resolved name is asked for again only when lookup_again marked it.
      const bool wanted = !n.addr || n.again;
      if (!wanted || n.asking || (n.asked_at && now - *n.asked_at < LOOKUP_RETRY_EVERY)) continue;
      if (!l.requests->send(text)) continue;
      n.asking = true;
      n.asked_at = now;
      n.asking_since = now;
    }
  }
  // What waits for a name: STUN has its own text; TURN and a NAT check short of two servers
  // share one.
  if (!state.stun_host.empty() && !state.stun_server) {
    auto it = l.names.find(state.stun_host);
    if (it != l.names.end() && waiting_too_long(it->second, now))
      set_stun_error(*state.net_status, stun_unresolved_text(state.stun_host));
  }
  std::string blocking;
  for (auto& [text, n] : l.names) {
    if (!waiting_too_long(n, now)) {
      if (n.addr) n.reported = false;
      continue;
    }
    if (text == state.stun_host) continue;
    const bool for_turn = text == state.turn_host && !state.turn_client;
    const bool for_check = state.nat_check_servers.size() < 2 &&
                           std::find(state.nat_check_names.begin(), state.nat_check_names.end(), text) !=
                               state.nat_check_names.end();
    if (!for_turn && !for_check) continue;
    const std::string line = strf("cannot resolve {}", text);
    if (!n.reported) log_line(line);
    n.reported = true;
    if (blocking.empty()) blocking = line;
  }
  set_lookup_error(*state.net_status, blocking);
}

void take_lookup_answers(EngineState& state, EngineInstant now) {
  ServerLookups& l = state.lookups;
  if (!l.answers) return;
  bool any = false;
  while (auto a = l.answers->try_recv()) {
    auto it = l.names.find(a->text);
    if (it == l.names.end()) continue;
    ServerName& n = it->second;
    n.asking = false;
    n.again = false;
    n.failed = !a->addr;
    if (a->addr) n.addr = a->addr;  // a failed lookup keeps the address we had
    any = true;
  }
  if (!any) return;
  apply_server_addresses(state);
  server_lookup_step(state, now);
}

}  // namespace tovmira
