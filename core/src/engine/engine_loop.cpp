#include "engine/engine_loop.hpp"

#include <algorithm>
#include <shared_mutex>

#include "engine/derive.hpp"
#include "engine/hole_punch.hpp"
#include "engine/packet_threads.hpp"
#include "engine/probes.hpp"
#include "engine/stun_steps.hpp"
#include "foundations/identity.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/resolver.hpp"

namespace tovmira {

namespace {

using namespace std::chrono_literals;

// MACs not seen for their maximum age are looked for this often.
constexpr uint64_t MAC_SWEEP_MS = 10000;

bool older_than(const std::optional<EngineInstant>& at, EngineClock::duration age, EngineInstant now) {
  return !at || now - *at > age;
}

PresenceHooks presence_hooks(EngineState& state) {
  PresenceHooks h;
  h.send_probes = [&state](const std::shared_ptr<Peer>& peer) {
    send_probes_to_peer(state, peer, 1, state.default_ttl);
  };
  h.set_address = state.set_address;
  return relay_presence_hooks(state, std::move(h));
}

// The presence handler's view of the engine state, for one call of `f`.
template <typename F>
void with_presence_context(EngineState& state, F&& f) {
  PresenceHooks hooks = presence_hooks(state);
  PresenceContext ctx{state.self,        *state.engine_shared, *state.net_status,
                      state.address,     state.presence_dirty, state.echo_since,
                      state.nat_step,    state.engine_shared->now_ms(),
                      unix_time_secs(),  hooks,                state.presence_memory};
  f(ctx);
}

void network_change_step(EngineState& state) {
  std::optional<Endpoint> now_ep;
  std::vector<Endpoint> lan;
  if (auto ip = local_ipv4()) now_ep = Endpoint{*ip, state.udp_port};
  else lan = lan_candidates(interface_ipv4_addresses(), state.address, state.udp_port);
  if (lan != state.lan_endpoints) {
    state.lan_endpoints = std::move(lan);
    state.presence_dirty = true;
  }
  if (now_ep == state.local_endpoint) return;
  lookup_unresolved_now(state.lookups);  // names that failed may resolve on the new network
  if (state.local_endpoint) {
    log_line(strf("network changed: {} -> {}", to_string(state.local_endpoint->ip),
                  now_ep ? to_string(now_ep->ip) : std::string("none")));
    state.local_endpoint = now_ep;
    reset_after_network_change(state, true);
  }
  state.local_endpoint = now_ep;
  state.presence_dirty = true;
}

void broker_echo_step(EngineState& state, EngineInstant now) {
  if (!state.echo_since || now - *state.echo_since <= BROKER_ECHO_WAIT) return;
  std::string text;
  {
    std::lock_guard lock(state.net_status->mu);
    if (state.net_status->status.mqtt_error.starts_with("MQTT broker: our")) return;
    text = broker_echo_error(state.base_topic);
    state.net_status->status.mqtt_error = text;
  }
  log_line(text);
}

}  // namespace

std::vector<Endpoint> lan_candidates(const std::vector<Ipv4>& addresses, const VirtualAddress& own, uint16_t port) {
  std::vector<Endpoint> out;
  const uint32_t mask = prefix_mask(own.prefix);
  for (Ipv4 ip : addresses) {
    if (ip.value == 0 || (ip.value >> 24) == 127 || ip == own.ip || (ip.value & mask) == (own.subnet.value & mask))
      continue;
    const Endpoint ep{ip, port};
    if (std::find(out.begin(), out.end(), ep) != out.end()) continue;
    if (out.size() == MAX_LAN_CANDIDATES) break;
    out.push_back(ep);
  }
  return out;
}

std::string broker_failure_text(std::string_view broker, std::string_view why) {
  if (broker.empty()) return strf("MQTT: {}", why);
  // The client's own "MQTT broker: ..." texts: the broker's name takes the place of the word.
  for (std::string_view lead : {"MQTT broker: ", "MQTT broker ", "MQTT "}) {
    if (why.starts_with(lead)) {
      why.remove_prefix(lead.size());
      break;
    }
  }
  std::string text(why);
  // The system's "Connection refused" reads as the rest of the line: "connection refused".
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] += 'a' - 'A';
  return strf("MQTT {}: {}", broker, text);
}

void lone_device_step(EngineState& state, EngineInstant now) {
  if (state.peer_appeared) return;
  bool anyone;
  {
    const PeerTable& table = state.engine_shared->peers;
    std::shared_lock lock(table.mu);
    anyone = !table.peers.empty();
  }
  if (anyone) {
    state.peer_appeared = true;
    std::lock_guard lock(state.net_status->mu);
    state.net_status->status.hint.clear();
    return;
  }
  if (state.lone_hint_given || !state.first_connected_at || now - *state.first_connected_at < LONE_DEVICE_WAIT) return;
  state.lone_hint_given = true;
  log_line(LONE_DEVICE_HINT);
  std::lock_guard lock(state.net_status->mu);
  state.net_status->status.hint = LONE_DEVICE_HINT;
}

bool nat_check_pending(const EngineState& state) {
  return state.nat_check_servers.size() >= 2 && (state.nat_check_due || state.running_nat_check.has_value());
}

std::optional<Endpoint> turn_mapped(const EngineState& state) {
  return state.turn_client ? state.turn_client->mapped : std::nullopt;
}

std::string broker_echo_error(std::string_view base_topic) {
  std::string_view first = base_topic.substr(0, base_topic.find('/'));
  return strf(
      "MQTT broker: our messages on '{}/…' never come back; its ACL probably does not allow this topic "
      "(e.g. `pattern readwrite {}/#`)",
      base_topic, first);
}

void publish_presence(EngineState& state) {
  const auto now = EngineClock::now();
  if (state.presence_hold_until && now < *state.presence_hold_until) {
    state.presence_dirty = true;
    return;
  }
  EngineShared& shared = *state.engine_shared;
  const uint64_t now_ms = shared.now_ms();
  PresenceInput in;
  in.device_id = state.self.device_id;
  in.session_id = state.self.session_id;
  in.name = state.device_name;
  in.virtual_ip = state.address.ip;
  in.version = std::string(app_version());
  in.os = std::string(os_arch_word());
  in.unix_time_s = unix_time_secs();
  in.local_endpoint = state.local_endpoint;
  in.lan_endpoints = state.lan_endpoints;
  in.public_addr = state.public_addr;
  if (state.nat_step && !nat_check_pending(state)) in.nat_step = state.nat_step;
  relay_presence_fields(state, in);
  in.open_addr = state.open_addr;
  in.voice_port = state.voice_port_seen;
  in.endpoint_tags = peer_endpoint_tags(shared.peers);
  for (const auto& [id, s] : state.spray_record) {
    uint64_t age = elapsed_ms(now_ms, s.at_ms);
    if (age < PUNCH_REPORT_MAX_AGE_MS) in.spray.push_back({id, s.source.port, s.first_port, s.last_port, age});
  }
  for (const auto& [id, x] : state.ignored_probes) {
    uint64_t age = elapsed_ms(now_ms, x.at_ms);
    if (age < PUNCH_REPORT_MAX_AGE_MS) in.ignored.push_back({id, x.count, x.reason, age});
  }
  Bytes sealed = seal_presence(state.self.network_key, build_presence_text(in));
  state.mqtt_tx->send(MqttPublish{presence_topic(state.base_topic, state.self.device_id), std::move(sealed), true});
  state.last_publish_at = now;
  state.presence_dirty = false;
}

void reset_after_network_change(EngineState& state, bool full) {
  state.open_addr.reset();
  state.nat_check_due = true;
  {
    std::lock_guard lock(state.net_status->mu);
    state.net_status->status.open.reset();
    if (full) state.net_status->status.public_addr.reset();
  }
  if (full) {
    state.public_addr.reset();
    state.public_candidate.reset();
    state.keepalive_txid.reset();
    state.keepalive_sent_at.reset();
    state.unanswered_since.reset();
  }
  turn_network_reset(state);
  state.mqtt_tx->send(MqttReconnect{});
  for (const auto& peer : peer_snapshot(state.engine_shared->peers)) {
    {
      std::lock_guard lock(peer->link_mu);
      peer->link.direct.reset();
      peer->link.relay_channel.reset();
    }
    std::lock_guard lock(peer->punch_mu);
    peer->punch = PunchState{};
  }
  state.presence_dirty = true;
}

void evaluate_port_mapping(EngineState& state) {
  std::optional<Endpoint> candidate;
  std::string remark;
  if (state.router_mapping && state.public_addr) {
    const Endpoint m = *state.router_mapping, p = *state.public_addr;
    if (m.ip == p.ip) {
      candidate = m;
    } else if (m.port == p.port) {
      candidate = Endpoint{p.ip, m.port};
      remark = strf("router opened {} behind another NAT; the internet reaches it as {}:{} (port kept)", to_string(m),
                    to_string(p.ip), m.port);
    } else {
      remark = strf("router opened {}, but the internet sees us as {}: another NAT above the router changes the "
                    "port, so peers cannot reach the open port",
                    to_string(m), to_string(p));
    }
  }
  if (!remark.empty() && remark != state.mapping_message) log_line(strf("port mapping: {}", remark));
  state.mapping_message = remark;
  // The STUN server vouched for our address; the router's port must still be one.
  if (candidate && (!state.stun_server || !answer_may_be_ours(*candidate, state.stun_server->ip))) candidate.reset();
  if (candidate == state.open_addr) return;
  if (candidate) log_line(strf("port mapping: peers can reach us directly at {}", to_string(*candidate)));
  state.open_addr = candidate;
  {
    std::lock_guard lock(state.net_status->mu);
    state.net_status->status.open = state.open_addr;
  }
  state.presence_dirty = true;
}

void take_mapping_results(EngineState& state) {
  if (!state.mapping_rx) return;
  while (auto r = state.mapping_rx->try_recv()) {
    state.router_mapping = *r;
    state.keepalive_sent_at.reset();  // the next tick asks STUN again at once
    evaluate_port_mapping(state);
  }
}

void engine_handle_mqtt_event(EngineState& state, MqttEvent event) {
  if (std::holds_alternative<MqttConnected>(event)) {
    log_line("MQTT connected");
    state.mqtt_online = true;
    if (!state.first_connected_at) state.first_connected_at = EngineClock::now();
    {
      std::lock_guard lock(state.net_status->mu);
      state.net_status->status.mqtt_connected = true;
      state.net_status->status.mqtt_error.clear();
    }
    publish_presence(state);
    state.echo_since = EngineClock::now();
  } else if (auto* d = std::get_if<MqttDisconnected>(&event)) {
    const std::string text = broker_failure_text(state.broker_name, d->text);
    log_line(text);
    state.mqtt_online = false;
    std::lock_guard lock(state.net_status->mu);
    state.net_status->status.mqtt_connected = false;
    state.net_status->status.broker_echo_ok = false;
    state.net_status->status.mqtt_error = text;
  } else if (auto* m = std::get_if<MqttMessage>(&event)) {
    with_presence_context(state, [&](PresenceContext& ctx) { handle_presence(ctx, m->topic, m->payload); });
  }
}

void engine_peer_pass(EngineState& state) {
  EngineShared& shared = *state.engine_shared;
  auto peers = peer_snapshot(shared.peers);
  const uint64_t now = shared.now_ms();
  const bool keepalive_due = elapsed_ms(now, state.last_keepalive_ms) > KEEPALIVE_ROUND_MS;
  for (const auto& peer : peers) {
    bool live = false;
    std::optional<uint64_t> lost_after;
    uint64_t silence = 0;
    {
      std::lock_guard lock(peer->link_mu);
      if (peer->link.direct) {
        silence = elapsed_ms(now, peer->link.last_direct_ms);
        if (silence >= LIVE_DIRECT_MS) {
          peer->link.direct.reset();
          peer->link.lan = false;
          lost_after = silence;
        } else {
          live = true;
        }
      }
    }
    if (lost_after) {
      log_line(strf("peer {}: direct path lost (silent {} s){}", peer_info_clone(*peer).name, *lost_after / 1000,
                    state.turn_host.empty() ? "" : "; using the relay"));
    }
    if (!live) {
      punch_tick(state, peer, now);
    } else {
      {
        std::lock_guard lock(peer->punch_mu);
        if (peer->punch.active) {
          peer->punch = PunchState{};
          state.presence_dirty = true;
        }
      }
      if (silence > KEEP_DIRECT_MS || keepalive_due) send_probes_to_peer(state, peer, 0, state.default_ttl);
    }
    if (state.adapter_mac != MacAddress{} && peer->announced_ip != state.address.ip &&
        announce_address_to_peer(state, peer))
      peer->announced_ip = state.address.ip;
    if (!expire_leaving_peer(shared, peer, now, state.presence_memory))
      expire_silent_peer(shared, peer, now, &state.presence_memory);
  }
  if (keepalive_due) state.last_keepalive_ms = now;
  if (elapsed_ms(now, state.last_mac_sweep_ms) >= MAC_SWEEP_MS) {
    state.last_mac_sweep_ms = now;
    mac_expire(shared.macs, now);
  }
}

void engine_tick(EngineState& state) {
  const auto now = EngineClock::now();
  server_lookup_step(state, now);
  stun_keepalive_step(state, now);
  nat_check_step(state, now);
  const uint16_t voice = uint16_t(state.engine_shared->voice_port.load());
  if (voice != state.voice_port_seen) {
    state.voice_port_seen = voice;
    state.presence_dirty = true;
  }
  turn_maintenance_step(state, now);
  network_change_step(state);
  if (state.mqtt_online && (state.presence_dirty || older_than(state.last_publish_at, PRESENCE_REPUBLISH, now)))
    publish_presence(state);
  broker_echo_step(state, now);
  lone_device_step(state, now);
  engine_peer_pass(state);
  with_presence_context(state, [](PresenceContext& ctx) { presence_housekeeping(ctx); });
}

void engine_run(EngineState& state) {
  EngineShared& shared = *state.engine_shared;
  while (!shared.stopping()) {
    while (auto ev = state.mqtt_events->try_recv()) engine_handle_mqtt_event(state, std::move(*ev));
    take_mapping_results(state);
    take_lookup_answers(state, EngineClock::now());
    if (auto d = state.stun_rx->recv_for(50ms)) dispatch_stun_datagram(state, *d, EngineClock::now());
    expire_pred_waits(state, shared.now_ms());
    const auto now = EngineClock::now();
    turn_retransmit_step(state, now);
    if (state.last_tick && now - *state.last_tick < 1s) continue;
    state.last_tick = now;
    engine_tick(state);
  }
  turn_exit_step(state, EngineClock::now());
}

void engine_thread_main(EngineState state) { engine_run(state); }

}  // namespace tovmira
