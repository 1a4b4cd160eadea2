#include "engine/stun_steps.hpp"

#include "engine/hole_punch.hpp"
#include "engine/packet_threads.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {

bool older_than(const std::optional<EngineInstant>& at, EngineClock::duration age, EngineInstant now) {
  return !at || now - *at > age;
}

TurnSender turn_sender(EngineState& state) {
  return [&state](std::span<const uint8_t> wire, const Endpoint& to) { send_probe_datagram(state, wire, to); };
}

TurnBindingLookup binding_lookup(const TurnClient& c) {
  return [&c](const Endpoint& ep) -> std::optional<TurnBinding> {
    auto it = c.bindings.find(ep);
    if (it == c.bindings.end()) return std::nullopt;
    return TurnBinding{it->second.channel, it->second.confirmed_at.has_value()};
  };
}

// The hole-punching code reads the relayed address from here.
void mirror_relayed(EngineState& state) {
  state.relayed_addr = state.turn_client ? state.turn_client->relayed : std::nullopt;
}

// The mapped address of a Binding success from `server`, when it may be ours.
std::optional<Endpoint> answered_mapped(EngineState& state, const StunMessage& msg, const Endpoint& server) {
  auto mapped = stun_mapped_address(msg);
  drop_answer_not_ours(mapped, server, "STUN server", state.ignored_answers);
  return mapped;
}

bool nat_check_take(EngineState& state, const StunMessage& msg, const Endpoint& from) {
  if (!state.running_nat_check) return false;
  auto& check = *state.running_nat_check;
  for (std::size_t i = 0; i < check.txids.size(); ++i) {
    if (check.txids[i] != msg.txid) continue;
    if (msg.type != STUN_BINDING_SUCCESS) return false;
    // Only the server asked, and only its first answer.
    if (i < state.nat_check_servers.size() && from == state.nat_check_servers[i].addr && !check.results[i].mapped)
      check.results[i].mapped = answered_mapped(state, msg, from);
    return true;
  }
  return false;
}

bool keepalive_take(EngineState& state, const StunMessage& msg, const Endpoint& from) {
  if (!state.keepalive_txid || *state.keepalive_txid != msg.txid || msg.type != STUN_BINDING_SUCCESS) return false;
  if (from != state.stun_server) return true;  // a forgery: the request went elsewhere
  state.keepalive_txid.reset();                // one answer per request
  auto mapped = answered_mapped(state, msg, from);
  if (!mapped) return true;
  state.unanswered_since.reset();
  {
    std::lock_guard lock(state.net_status->mu);
    state.net_status->status.stun_answered = true;
    state.net_status->status.stun_error.clear();
  }
  if (*mapped == state.public_addr) {
    state.public_candidate.reset();
    return true;
  }
  if (state.public_addr && state.public_candidate != mapped) {
    // A change that one answer alone shows is asked again before paths and MQTT are reset.
    state.public_candidate = mapped;
    state.keepalive_sent_at.reset();
    return true;
  }
  state.public_candidate.reset();
  log_line(strf("STUN: public address {}", to_string(*mapped)));
  if (state.public_addr && state.public_addr->ip != mapped->ip) reset_after_network_change(state, false);
  state.public_addr = mapped;
  {
    std::lock_guard lock(state.net_status->mu);
    state.net_status->status.public_addr = mapped;
  }
  state.presence_dirty = true;
  evaluate_port_mapping(state);
  return true;
}

void turn_response(EngineState& state, const StunMessage& msg, EngineInstant now) {
  TurnClient& c = *state.turn_client;
  const TurnSender send = turn_sender(state);
  const TurnResponseEffect effect = turn_handle_response(c, send, msg, now);
  EngineShared& shared = *state.engine_shared;
  if (effect.bound_peer) {
    for (const auto& peer : peer_snapshot(shared.peers)) {
      if (peer_info_clone(*peer).relay != effect.bound_peer) continue;
      std::lock_guard lock(peer->link_mu);
      peer->link.relay_channel = effect.bound_channel;
    }
  }
  if (effect.relayed_changed) {
    {
      std::lock_guard lock(state.net_status->mu);
      state.net_status->status.relay = c.relayed;
    }
    state.presence_dirty = true;
    for (const auto& peer : peer_snapshot(shared.peers)) {
      std::lock_guard lock(peer->link_mu);
      peer->link.relay_channel.reset();
    }
    for (const auto& relay : peer_relay_addresses(shared.peers)) turn_channel_bind(c, send, relay, now);
  }
  mirror_relayed(state);
}

void finish_nat_check(EngineState& state) {
  NatCheck check = std::move(*state.running_nat_check);
  state.running_nat_check.reset();
  const auto& results = check.results;
  const std::string verdict = describe_nat(local_ipv4(), state.udp_port, results, state.nat_check_servers.size());
  const std::vector<Endpoint> answers = answered_addresses(results);

  std::optional<int32_t> step;
  std::optional<int32_t> kept;
  if (answers.size() < 2) {
    // Nothing to classify: a single answer neither measures nor refutes a step, so one lost
    // datagram does not erase the step measured on this address.
    if (answers.size() == 1 && state.step_public_ip == answers.front().ip) step = state.nat_step;
  } else {
    std::optional<int32_t> prior_step;
    std::optional<Ipv4> prior_ip;
    if (!state.nat_step) {
      if (auto st = read_nat_state()) {
        prior_step = st->step;
        prior_ip = st->public_ip;
      }
    } else {
      prior_step = state.nat_step;
      prior_ip = state.step_public_ip;
    }
    const auto [same, ip] = same_public_ip(results);
    bool ports_equal = true;
    for (const auto& a : answers) ports_equal = ports_equal && a.port == answers.front().port;
    if (auto s = detect_one_direction_step(results)) {
      step = s;
    } else if (!ports_equal && same && prior_step && prior_ip == ip) {
      step = kept = prior_step;
      log_line(strf("NAT check: keeping the step {} measured before on this address (a STUN server still had an old "
                    "mapping for us)",
                    signed_text(*kept)));
    }
    if (!kept && same) write_nat_state(*ip, step.value_or(0));
    if (same) state.step_public_ip = ip;
  }
  if (step != state.nat_step) {
    state.nat_step = step;
    state.presence_dirty = true;
  }
  for (std::size_t i = 0; i < results.size() && i < state.nat_check_servers.size(); ++i)
    if (!results[i].mapped) lookup_again(state.lookups, state.nat_check_servers[i].name);
  log_line(strf("NAT check: {}", verdict));
  std::lock_guard lock(state.net_status->mu);
  state.net_status->status.nat =
      kept ? strf("{} [kept the step {} measured before: predictable]", verdict, signed_text(*kept)) : verdict;
}

}  // namespace

void set_stun_error(SharedStatus& status, std::string_view text) {
  {
    std::lock_guard lock(status.mu);
    if (status.status.stun_error == text) return;
    status.status.stun_error = std::string(text);
  }
  log_line(text);
}

void stun_keepalive_step(EngineState& state, EngineInstant now) {
  if (!state.stun_server) return;  // its name is still being looked up
  if (state.unanswered_since && now - *state.unanswered_since > STUN_NO_ANSWER_AFTER) {
    // The name may point elsewhere by now.
    lookup_again(state.lookups, state.stun_host);
    if (!state.public_addr)
      set_stun_error(*state.net_status, strf("STUN server {}: no answer (check host and port)", state.stun_host));
  }
  if (older_than(state.keepalive_sent_at, state.public_addr ? STUN_KEEPALIVE_KNOWN : STUN_KEEPALIVE_SEARCHING, now)) {
    const TransactionId id = stun_new_txid();
    send_probe_datagram(state, stun_binding_request(id), *state.stun_server);
    state.keepalive_txid = id;
    state.keepalive_sent_at = now;
    if (!state.unanswered_since) state.unanswered_since = now;
  }
}

void nat_check_step(EngineState& state, EngineInstant now) {
  if (state.nat_check_due && state.nat_check_servers.size() >= 2) {
    state.nat_check_due = false;
    NatCheck check;
    check.start = now;
    for (const auto& s : state.nat_check_servers) {
      check.txids.push_back(stun_new_txid());
      check.results.push_back({s.name, std::nullopt});
    }
    state.running_nat_check = std::move(check);
  }
  if (!state.running_nat_check) return;
  NatCheck& check = *state.running_nat_check;
  bool missing = false;
  for (const auto& r : check.results) missing = missing || !r.mapped;
  if (missing && now - check.start <= NAT_CHECK_LONGEST) {
    if (!check.last_send || now - *check.last_send >= NAT_CHECK_RESEND) {
      check.last_send = now;
      for (std::size_t i = 0; i < check.results.size(); ++i)
        if (!check.results[i].mapped)
          send_probe_datagram(state, stun_binding_request(check.txids[i]), state.nat_check_servers[i].addr);
    }
    return;
  }
  finish_nat_check(state);
}

bool relay_peer_silent(const PeerTable& table, uint64_t now_ms) {
  for (const auto& peer : peer_snapshot(table)) {
    std::lock_guard lock(peer->link_mu);
    if (!peer->link.relay_channel || direct_path_live(peer->link, now_ms)) continue;
    if (elapsed_ms(now_ms, peer->last_rx_ms.load(std::memory_order_relaxed)) > TURN_RELAY_SILENT_MS) return true;
  }
  return false;
}

void turn_maintenance_step(EngineState& state, EngineInstant now) {
  if (!state.turn_client) return;
  TurnClient& c = *state.turn_client;
  const TurnSender send = turn_sender(state);
  if (relay_peer_silent(state.engine_shared->peers, state.engine_shared->now_ms())) turn_check_allocation(c, send, now);
  turn_maintain(c, send, peer_bind_targets(state.engine_shared->peers), now);
  if (c.relayed) {
    state.turn_unanswered_since.reset();
  } else if (!state.turn_unanswered_since) {
    state.turn_unanswered_since = now;
  } else if (now - *state.turn_unanswered_since > STUN_NO_ANSWER_AFTER) {
    // Allocating and no word from the server: its name may point elsewhere by now.
    lookup_again(state.lookups, state.turn_host);
    state.turn_unanswered_since = now;
  }
  if (state.public_addr && state.nat_step && c.relayed) {
    const auto& own = state.own_permission;
    if (!own || own->public_ip != state.public_addr->ip || own->relayed != *c.relayed ||
        now - own->at >= OWN_PERMISSION_EVERY) {
      auto xa = stun_xor_address_value(*state.public_addr);
      turn_send_request(c, send, TURN_CREATE_PERMISSION, {{TURN_ATTR_XOR_PEER_ADDRESS, Bytes(xa.begin(), xa.end())}},
                        0, now);
      state.own_permission = OwnPermission{state.public_addr->ip, *c.relayed, now};
    }
  }
  mirror_relayed(state);
}

void dispatch_stun_datagram(EngineState& state, const StunDatagram& d, EngineInstant now) {
  auto msg = stun_decode(d.data);
  if (!msg) return;
  if (nat_check_take(state, *msg, d.from) || keepalive_take(state, *msg, d.from)) return;
  if (state.engine_shared->turn_server() != d.from) return;
  state.turn_unanswered_since.reset();
  if (msg->type == TURN_DATA_INDICATION) {
    const auto* peer = stun_find(*msg, TURN_ATTR_XOR_PEER_ADDRESS);
    const auto* data = stun_find(*msg, TURN_ATTR_DATA);
    auto source = peer ? stun_xor_address(peer->value) : std::nullopt;
    if (source && data) handle_relayed_packet(state, *source, data->value, state.engine_shared->now_ms());
    return;
  }
  if (state.turn_client) turn_response(state, *msg, now);
}

void turn_retransmit_step(EngineState& state, EngineInstant now) {
  if (state.turn_client) turn_retransmit(*state.turn_client, turn_sender(state), now);
}

void turn_exit_step(EngineState& state, EngineInstant now) {
  if (!state.turn_client) return;
  turn_release(*state.turn_client, turn_sender(state), now);
  // A stale nonce answers the release with 438: its retry, and the answer, fit in the stop.
  const auto until = EngineClock::now() + TURN_RELEASE_WAIT;
  while (turn_release_pending(*state.turn_client) && EngineClock::now() < until) {
    if (auto d = state.stun_rx->recv_for(std::chrono::milliseconds(50))) dispatch_stun_datagram(state, *d, EngineClock::now());
    turn_retransmit_step(state, EngineClock::now());
  }
}

void turn_network_reset(EngineState& state) {
  if (!state.turn_client) return;
  turn_reset(*state.turn_client);
  mirror_relayed(state);
  std::lock_guard lock(state.net_status->mu);
  state.net_status->status.relay.reset();
}

PresenceHooks relay_presence_hooks(EngineState& state, PresenceHooks h) {
  h.turn_configured = state.turn_client.has_value();
  if (!state.turn_client) return h;
  h.turn_binding = binding_lookup(*state.turn_client);
  h.turn_channel_bind = [&state](const Endpoint& ep) {
    turn_channel_bind(*state.turn_client, turn_sender(state), ep, EngineClock::now());
  };
  return h;
}

void relay_presence_fields(const EngineState& state, PresenceInput& in) {
  if (!state.turn_client) return;
  const TurnClient& c = *state.turn_client;
  in.turn_mapped = c.mapped;
  in.relayed = c.relayed;
  in.permissions = relay_permission_lines(state.engine_shared->peers, c.relayed.has_value(), binding_lookup(c));
}

}  // namespace tovmira
