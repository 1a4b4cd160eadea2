#include "engine/hole_punch.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "engine/packet_threads.hpp"
#include "engine/probes.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {

int32_t sign_of(int32_t v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

std::optional<int32_t> parse_i32(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string peer_name(const Peer& peer) {
  std::lock_guard lock(peer.info_mu);
  return peer.info.name;
}

std::optional<Endpoint> peer_relay(const Peer& peer) {
  std::lock_guard lock(peer.info_mu);
  return peer.info.relay;
}

bool knows_our_endpoints(const EngineState& state, const Peer& peer) {
  return peer_knows_our_endpoints(state.public_addr, turn_mapped(state), state.engine_shared->peer_id, peer);
}

// Seals a probe with `payload` (8 or 16 bytes) into buf; the packet without the reserved room.
std::span<const uint8_t> seal_probe(EngineState& state, std::span<uint8_t> buf, std::span<const uint8_t> payload) {
  std::copy(payload.begin(), payload.end(), buf.begin() + PAYLOAD_OFFSET);
  const std::size_t len = seal_packet(*state.engine_shared, PacketType::Probe, buf, payload.size());
  return std::span<const uint8_t>(buf.data() + PACKET_RESERVE, len - PACKET_RESERVE);
}

std::span<const uint8_t> seal_timed_probe(EngineState& state, std::array<uint8_t, PROBE_BUFFER>& buf, uint64_t now) {
  std::array<uint8_t, 8> payload{};
  put_u64(payload.data(), now);
  return seal_probe(state, buf, payload);
}

// Our NAT's port right after the prime towards this peer, when its echo came back.
std::optional<uint16_t> prime_port(const EngineState& state, uint32_t peer_id) {
  auto it = state.prime_ports.find(peer_id);
  return it == state.prime_ports.end() ? std::nullopt : std::optional<uint16_t>(it->second);
}

void record_spray(EngineState& state, const Peer& peer, const Endpoint& source, uint16_t first, uint16_t last,
                  uint64_t now) {
  state.spray_record[peer.peer_id] = SprayEntry{now, source, first, last};
  state.presence_dirty = true;
}

void ignore_relayed(EngineState& state, const Peer& peer, const Endpoint& source, std::string_view reason,
                    uint64_t now, bool authentic) {
  IgnoredProbes& x = state.ignored_probes[peer.peer_id];
  x.reason = std::string(reason);
  x.at_ms = now;
  x.count += 1;
  // Anyone can send what does not open: it rides along in the next presence, it makes none.
  if (authentic) state.presence_dirty = true;
  if (x.count <= IGNORED_LOG_LINES)
    log_line(strf("peer {}: its probe came from {} through our relay, ignored: {}", peer_name(peer), to_string(source),
                  reason));
}

void round_failure(EngineState& state, const std::shared_ptr<Peer>& peer, std::unique_lock<std::mutex>& punch,
                   bool needs_prime, uint64_t now) {
  PunchState& ps = peer->punch;
  const uint64_t backoff = punch_backoff_ms(ps.attempts, needs_prime);
  ps.attempts += 1;
  ps.active = false;
  ps.ready = false;
  ps.next_attempt_ms = now + backoff;
  punch.unlock();
  std::string suffix;
  if (needs_prime) {
    suffix = punch_diagnosis(peer_info_clone(*peer), prime_port(state, peer->peer_id), state.nat_step);
  }
  log_line(strf("peer {}: no direct path yet{}; retrying in {} s{}", peer_name(*peer),
                state.turn_host.empty() ? "" : ", using the relay", backoff / 1000, suffix));
  state.presence_dirty = true;
  send_probes_to_peer(state, peer, 1, state.default_ttl);
}

}  // namespace

bool peer_needs_prime(const std::optional<int32_t>& our_step, const PeerInfo& info) {
  return our_step.has_value() && info.relay.has_value() && !info.nat_step.has_value();
}

uint32_t round_ttl(uint64_t attempts, bool needs_prime) {
  static constexpr uint32_t WITH_PRIME[] = {2, 3};
  static constexpr uint32_t WITHOUT[] = {3, 5, 2};
  return needs_prime ? WITH_PRIME[attempts % 2] : WITHOUT[attempts % 3];
}

uint64_t punch_backoff_ms(uint64_t attempts, bool needs_prime) {
  const uint64_t base = needs_prime ? 150000 : 35000;
  const uint64_t shift = std::min<uint64_t>(attempts > 5 ? attempts - 5 : 0, 5);
  return std::min<uint64_t>(base << shift, 600000);
}

bool spray_covers_prime(const PeerInfo& info, std::optional<uint16_t> prime_port, std::optional<int32_t> our_step) {
  if (!prime_port || !our_step || info.spray_report.empty() || info.spray_report_age_s > 15) return false;
  const std::string_view report = info.spray_report;
  const auto colon = report.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view rest = report.substr(colon + 1);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return false;
  auto a = parse_i32(rest.substr(0, dash));
  auto b = parse_i32(rest.substr(dash + 1));
  if (!a || !b) return false;
  const int64_t x = int64_t(*prime_port) - *our_step;
  return x >= std::min(*a, *b) && x <= std::max(*a, *b);
}

std::string punch_diagnosis(const PeerInfo& info, std::optional<uint16_t> prime_port, std::optional<int32_t> our_step) {
  if (!info.spray_report.empty() && info.spray_report_age_s < 30) {
    const std::string_view report = info.spray_report;
    std::string_view probe_text = "?", range_text = "?";
    if (auto colon = report.find(':'); colon != std::string_view::npos) {
      probe_text = report.substr(0, colon);
      range_text = report.substr(colon + 1);
    }
    std::string range_shown;
    for (char c : range_text) {
      if (c == '-')
        range_shown += "..";
      else
        range_shown += c;
    }
    std::string out = strf(" (it saw our probe from {} and sent to {}, none arrived", probe_text, range_shown);
    auto p = parse_i32(probe_text);
    std::optional<int32_t> last;
    if (auto dash = range_text.find('-'); dash != std::string_view::npos) last = parse_i32(range_text.substr(dash + 1));
    if (!p || !last || !prime_port || !our_step) {
      out += ": blocked on the way, or sent from another port";
    } else {
      const int64_t P = *prime_port, S = *our_step, s = sign_of(*our_step);
      const int64_t X = P - S, d = (P - *p) * s, abs_s = S < 0 ? -S : S;
      out += strf("; our next port after the prime was {}", P);
      if (d < 0) {
        out += ": our NAT's port counter wrapped around in between";
      } else if ((X - *p) * s >= 0 && (X - *last) * s <= 0) {
        if (d <= 3 * abs_s)
          out += ": the prime got the port right after the probe, inside its range, so its spray was blocked on the "
                 "way or left its network from another port";
        else
          out += strf(": other traffic on our line took {} ports in between, the prime was still inside its range",
                      d - 2 * abs_s);
      } else {
        out += strf(": other traffic on our line took {} ports in between, the prime's port was outside its range",
                    d - 2 * abs_s);
      }
    }
    out += ")";
    return out;
  }
  if (!info.ignored_report.empty()) return strf(" (its relay passed our probe, but it {})", info.ignored_report);
  if (!info.version.empty() && !info.relay_report.empty())
    return strf(" (our probe never reached it through its relay; its permission for us: {})", info.relay_report);
  return std::string();
}

void send_probe_datagram(EngineState& state, std::span<const uint8_t> packet, const Endpoint& to, uint32_t ttl) {
  if (state.probe_sink) {
    state.probe_sink(packet, to, ttl);
    return;
  }
  const UdpSocket& socket = state.engine_shared->socket;
  if (ttl != 0)
    (void)socket.send_to_ttl(packet, to, ttl);
  else
    (void)socket.send_to(packet, to);
}

void probe_peer_relay(EngineState& state, const std::shared_ptr<Peer>& peer, bool first, uint64_t now) {
  if (!state.nat_step) return;
  auto relay = peer_relay(*peer);
  if (!relay) return;
  std::array<uint8_t, PROBE_BUFFER> buf{};
  send_probe_datagram(state, seal_timed_probe(state, buf, now), *relay);
  if (auto prime = prime_port(state, peer->peer_id); prime && !first) {
    send_pred(state, peer, *prime, now);
    return;
  }
  if (first)
    log_line(strf("peer {}: symmetric NAT (step {}): probing its relay {} so it can predict our next port",
                  peer_name(*peer), signed_text(*state.nat_step), to_string(*relay)));
}

void send_pred(EngineState& state, const std::shared_ptr<Peer>& peer, uint16_t port, uint64_t now) {
  auto relay = peer_relay(*peer);
  if (!relay) return;
  std::array<uint8_t, PRED_PAYLOAD> payload{};
  put_u64(payload.data(), now);
  std::copy_n("PRED", 4, payload.begin() + 8);
  put_u16(payload.data() + 12, port);
  std::array<uint8_t, PRED_BUFFER> buf{};
  send_probe_datagram(state, seal_probe(state, buf, payload), *relay);
}

void spray_port_list(EngineState& state, const std::shared_ptr<Peer>& peer, const Endpoint& source,
                     const std::vector<uint16_t>& ports, std::string_view label, uint64_t now) {
  std::array<uint8_t, PROBE_BUFFER> buf{};
  const auto packet = seal_timed_probe(state, buf, now);
  for (uint16_t port : ports) send_probe_datagram(state, packet, Endpoint{source.ip, port});
  const uint16_t first = ports.empty() ? 0 : ports.front();
  const uint16_t last = ports.empty() ? 0 : ports.back();
  record_spray(state, *peer, source, first, last, now);
  log_line(strf("peer {}: symmetric NAT, its probe came from {}; trying {} {}..{}", peer_name(*peer),
                to_string(source), label, first, last));
}

std::vector<uint16_t> spray_range_ports(uint16_t from, int32_t step) {
  const int64_t abs_step = step < 0 ? -int64_t(step) : int64_t(step);
  const int64_t n = std::min<int64_t>(24 * abs_step, 64) + 1;
  const int32_t dir = sign_of(step);
  std::vector<uint16_t> out;
  int64_t port = from;
  for (int64_t k = 0; k < n; ++k) {
    // The walk ends at either end of the port range instead of wrapping to the other.
    if (port < 0 || port > 65535) break;
    if (port >= 1024) out.push_back(uint16_t(port));
    if (dir == 0) break;
    port += dir;
  }
  return out;
}

void spray_port_range(EngineState& state, const std::shared_ptr<Peer>& peer, const Endpoint& source, int32_t step,
                      uint64_t now) {
  spray_port_list(state, peer, source, spray_range_ports(source.port, step), "its next ports", now);
}

void on_probe_via_relay(EngineState& state, const std::shared_ptr<Peer>& peer, const Endpoint& source, int32_t step,
                        uint64_t now) {
  const uint32_t id = peer->peer_id;
  if (auto it = state.relay_probe_seen.find(id);
      it != state.relay_probe_seen.end() && it->second.source == source &&
      elapsed_ms(now, it->second.at_ms) <= RELAY_DUPLICATE_MS)
    return;
  state.relay_probe_seen[id] = RelayProbeSeen{now, source};
  if (auto it = state.exact_ports.find(id); it != state.exact_ports.end() && it->second.source == source) {
    spray_port_list(state, peer, source, it->second.ports, "its reported ports", now);
    return;
  }
  bool sends_pred = false;
  {
    std::lock_guard lock(peer->info_mu);
    sends_pred = peer->info.sends_pred;
  }
  if (!sends_pred) {
    spray_port_range(state, peer, source, step, now);
    return;
  }
  state.pred_waits[id] = PredWait{now, source, step};
}

std::optional<std::vector<uint16_t>> pred_exact_ports(uint16_t probe_port, uint16_t reported, int32_t step) {
  const int32_t f = sign_of(step);
  const int32_t q = probe_port, r = reported;
  const int32_t d = (r - q) * f;
  auto in_range = [](int32_t p) { return p >= 1024 && p <= 65535; };
  std::vector<uint16_t> list;
  if (d >= -4095 && d <= -1) {
    if (in_range(q + f)) list.push_back(uint16_t(q + f));
    if (in_range(r - f)) list.push_back(uint16_t(r - f));
    if (list.empty()) return std::nullopt;
    return list;
  }
  if (d == 1) return std::vector<uint16_t>{probe_port};
  if (d >= 2 && d <= 64) {
    for (int32_t k = 1; k <= d - 1; ++k) {
      const uint16_t p = uint16_t(q + k * f);
      if (p >= 1024) list.push_back(p);
    }
    return list;
  }
  return std::nullopt;
}

void on_peer_pred(EngineState& state, const std::shared_ptr<Peer>& peer, const Endpoint& source, uint16_t reported,
                  int32_t step, uint64_t now) {
  const uint32_t id = peer->peer_id;
  auto list = pred_exact_ports(source.port, reported, step);
  if (!list) {
    log_line(strf("peer {}: its reported port {} doesn't follow its probe's {}; trying the full range",
                  peer_name(*peer), reported, source.port));
    if (state.pred_waits.erase(id) != 0) spray_port_range(state, peer, source, step, now);
    return;
  }
  state.exact_ports[id] = ExactPorts{source, *list};
  if (auto it = state.pred_waits.find(id); it != state.pred_waits.end() && it->second.source == source) {
    state.pred_waits.erase(it);
    spray_port_list(state, peer, source, *list, "its exact ports", now);
  }
}

void handle_relayed_packet(EngineState& state, const Endpoint& source, std::span<const uint8_t> data, uint64_t now) {
  if (data.size() <= PACKET_MIN - 1) return;
  EngineShared& shared = *state.engine_shared;
  const uint32_t sender = packet_sender(data);
  if (sender == shared.peer_id) {
    // The echo of our prime: the port our NAT gave right after it. Anyone behind our public
    // address passes our permission, so only what opens with our own key is ours.
    if (!open_sealed_packet(shared.send_key, data)) return;
    const auto pending = state.prime_pending;
    state.prime_pending.reset();
    if (!pending || elapsed_ms(now, pending->at_ms) > PRIME_ECHO_MAX_MS || now < pending->at_ms) return;
    if (!state.public_addr || state.public_addr->ip != source.ip) return;
    state.prime_ports[pending->peer_id] = source.port;
    if (auto peer = find_peer(shared, pending->peer_id)) {
      log_line(strf("peer {}: our NAT's next port right after the prime: {}", peer_name(*peer), source.port));
      send_pred(state, peer, source.port, now);
    }
    return;
  }
  auto peer = find_peer(shared, sender);
  if (!peer) return;
  std::optional<int32_t> step;
  {
    std::lock_guard lock(peer->info_mu);
    if (peer->info.relay == source) return;
    step = peer->info.nat_step;
  }
  auto payload = open_sealed_packet(peer->key, data);
  if (payload) {
    // Anyone holding an allocation on its relay's address passes our permission: a probe seen
    // before must not start another spray.
    std::lock_guard lock(peer->punch_mu);
    if (!replay_accept(peer->relayed_replay, packet_seq(data))) return;
  }
  if (!step) {
    ignore_relayed(state, *peer, source, payload ? "its NAT step unknown to us yet" : "not authentic", now,
                   payload.has_value());
    return;
  }
  if (!payload) {
    ignore_relayed(state, *peer, source, "not authentic", now, false);
    return;
  }
  const Bytes& p = *payload;
  if (p.size() >= 14 && p[8] == 'P' && p[9] == 'R' && p[10] == 'E' && p[11] == 'D') {
    on_peer_pred(state, peer, source, get_u16(p.data() + 12), *step, now);
    return;
  }
  on_probe_via_relay(state, peer, source, *step, now);
}

void expire_pred_waits(EngineState& state, uint64_t now) {
  for (auto it = state.pred_waits.begin(); it != state.pred_waits.end();) {
    if (elapsed_ms(now, it->second.at_ms) < PRED_WAIT_MS) {
      ++it;
      continue;
    }
    const PredWait wait = it->second;
    const uint32_t id = it->first;
    it = state.pred_waits.erase(it);
    if (auto peer = find_peer(*state.engine_shared, id)) spray_port_range(state, peer, wait.source, wait.step, now);
  }
}

void punch_tick(EngineState& state, const std::shared_ptr<Peer>& peer, uint64_t now) {
  std::unique_lock punch(peer->punch_mu);
  PunchState& ps = peer->punch;
  if (!state.mqtt_online && !ps.active) return;
  punch.unlock();
  if (nat_check_pending(state)) {
    send_probes_to_peer(state, peer, 1, state.default_ttl);
    return;
  }
  punch.lock();
  if (now < ps.next_attempt_ms) {
    punch.unlock();
    send_probes_to_peer(state, peer, 1, state.default_ttl);
    return;
  }
  const bool needs_prime = peer_needs_prime(state.nat_step, peer_info_clone(*peer));
  const uint32_t ttl = round_ttl(ps.attempts, needs_prime);
  if (!ps.active) {
    ps.active = true;
    ps.round_start_ms = ps.last_reprobe_ms = now;
    punch.unlock();
    probe_peer_relay(state, peer, true, now);
    const bool no_nat = state.public_addr && state.local_endpoint && state.public_addr->ip == state.local_endpoint->ip;
    if (state.open_addr)
      log_line(strf("peer {}: opening our NAT (full TTL: we have an open port)", peer_name(*peer)));
    else if (no_nat)  // STUN sees our own address: there is no NAT here to open
      log_line(strf("peer {}: probing directly (TTL {}; no NAT on this side)", peer_name(*peer), ttl));
    else
      log_line(strf("peer {}: opening our NAT (TTL {})", peer_name(*peer), ttl));
    send_probes_to_peer(state, peer, 2, ttl);
    state.prime_ports.erase(peer->peer_id);
    if (needs_prime && state.relayed_addr) {
      std::array<uint8_t, PROBE_BUFFER> buf{};
      const std::array<uint8_t, 8> zero{};
      send_probe_datagram(state, seal_probe(state, buf, zero), *state.relayed_addr);
      state.prime_pending = PrimePending{now, peer->peer_id};
    }
    state.presence_dirty = true;
    return;
  }
  const bool knows = knows_our_endpoints(state, *peer);
  if (!knows || elapsed_ms(now, ps.round_start_ms) < ROUND_READY_AFTER_MS) {
    if (elapsed_ms(now, ps.last_reprobe_ms) > REPROBE_EVERY_MS) {
      ps.last_reprobe_ms = now;
      punch.unlock();
      probe_peer_relay(state, peer, false, now);
      send_probes_to_peer(state, peer, 2, ttl);
    } else {
      punch.unlock();
      send_probes_to_peer(state, peer, 1, state.default_ttl);
    }
    return;
  }
  // Ready phase.
  if (!ps.ready) {
    log_line(strf("peer {}: both sides ready, punching", peer_name(*peer)));
    ps.ready = true;
    ps.ready_ms = now;
  } else if (elapsed_ms(now, ps.ready_ms) >= ROUND_READY_MAX_MS) {
    round_failure(state, peer, punch, needs_prime, now);
    return;
  }
  if (elapsed_ms(now, ps.last_reprobe_ms) > REPROBE_EVERY_MS) {
    ps.last_reprobe_ms = now;
    punch.unlock();
    probe_peer_relay(state, peer, false, now);
  } else {
    punch.unlock();
  }
  if (!needs_prime) {
    send_probes_to_peer(state, peer, 3, state.default_ttl);
    return;
  }
  if (spray_covers_prime(peer_info_clone(*peer), prime_port(state, peer->peer_id), state.nat_step))
    send_probes_to_peer(state, peer, 3, state.default_ttl);
  else
    send_probes_to_peer(state, peer, 2, ttl);
}

}  // namespace tovmira
