#include "engine/presence.hpp"

#include <algorithm>

#include "engine/derive.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits only, after an optional '+'; none on overflow.
std::optional<uint64_t> parse_dec_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Optional '+' or '-', decimal digits; none outside the 64-bit range.
std::optional<int64_t> parse_dec_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto mag = parse_dec_u64(s);
  if (!mag) return std::nullopt;
  if (neg) {
    if (*mag > uint64_t{1} << 63) return std::nullopt;
    return *mag == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(*mag);
  }
  if (*mag > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*mag);
}

std::optional<uint32_t> parse_hex_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string replace_all(std::string_view s, char from, std::string_view to) {
  std::string out;
  for (char c : s) {
    if (c == from) out.append(to);
    else out.push_back(c);
  }
  return out;
}

const std::string* find_key(const IniMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// utf8_lossy: one definition, in the MQTT codec.

std::string printable_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const auto c = utf8_next(text, at);
    if (!c || is_control_character(*c)) out.push_back('?');
    else out.append(text.substr(from, at - from));
  }
  return out;
}

bool log_budget_take(LogBudget& b, uint64_t now_ms, uint32_t limit) {
  if (!b.open || elapsed_ms(now_ms, b.start_ms) >= LOG_WINDOW_MS) {
    b.open = true;
    b.start_ms = now_ms;
    b.used = 0;
  }
  if (b.used < limit) {
    ++b.used;
    return true;
  }
  ++b.held_back;
  return false;
}

std::optional<uint64_t> log_budget_close(LogBudget& b, uint64_t now_ms) {
  if (!b.open || elapsed_ms(now_ms, b.start_ms) < LOG_WINDOW_MS) return std::nullopt;
  const uint64_t n = b.held_back;
  b = LogBudget{};
  if (n == 0) return std::nullopt;
  return n;
}

std::string build_presence_text(const PresenceInput& in) {
  std::string t;
  auto line = [&](std::string_view key, std::string_view value) {
    t.append(key);
    t.push_back('=');
    t.append(value);
    t.push_back('\n');
  };
  line("v", std::to_string(PRESENCE_PROTOCOL));
  line("id", hex_encode(in.device_id));
  line("sid", hex_encode(in.session_id));
  line("name", replace_all(in.name, '\n', " "));
  line("ip", to_string(in.virtual_ip));
  line("ver", in.version);
  line("os", in.os);
  line("t", std::to_string(in.unix_time_s));
  if (in.local_endpoint) line("c", to_string(*in.local_endpoint));
  for (const auto& c : in.lan_endpoints) line("c", to_string(c));
  for (const auto* c : {&in.public_addr, &in.turn_mapped})
    if (*c) line("c", to_string(**c));
  if (in.relayed) line("r", to_string(*in.relayed));
  if (in.nat_step) {
    line("n", std::to_string(*in.nat_step));
    line("e", "1");
  }
  if (in.open_addr) line("o", to_string(*in.open_addr));
  if (in.voice_port != 0) line("m", std::to_string(in.voice_port));
  if (!in.endpoint_tags.empty()) line("k", in.endpoint_tags);
  for (const auto& s : in.spray) {
    if (s.age_ms >= PUNCH_REPORT_MAX_AGE_MS) continue;
    line("s", strf("{}:{}:{}-{}:{}", peer_id_hex(s.peer_id), s.probe_port, s.first_port, s.last_port, s.age_ms / 1000));
  }
  for (const auto& x : in.ignored) {
    if (x.age_ms >= PUNCH_REPORT_MAX_AGE_MS) continue;
    line("x", strf("{}:{} ignored ({})", peer_id_hex(x.peer_id), x.count, x.reason));
  }
  for (const auto& w : in.permissions) line("w", strf("{}:{}", peer_id_hex(w.peer_id), w.permission));
  return t;
}

Bytes seal_presence(const Key32& network_key, std::string_view text) {
  return aead_seal(network_key, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<std::pair<uint32_t, std::string>> parse_endpoint_tags(std::string_view value) {
  std::vector<std::pair<uint32_t, std::string>> out;
  for (std::string_view item : split(value, ',')) {
    auto colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    auto id = parse_hex_u32(item.substr(0, colon));
    if (!id) continue;
    out.emplace_back(*id, std::string(item.substr(colon + 1)));
  }
  return out;
}

ParsedPresence parse_presence_text(std::string_view text, uint32_t own_peer_id) {
  ParsedPresence p;
  PeerInfo& info = p.info;
  IniMap map = parse_ini(text);

  if (const auto* v = find_key(map, "name")) info.name = clean_device_name(*v);
  if (info.name.empty()) info.name = "device";
  if (const auto* v = find_key(map, "ip")) info.virtual_ip = parse_ipv4(*v);
  if (const auto* v = find_key(map, "r")) info.relay = parse_endpoint(*v);
  if (const auto* v = find_key(map, "ver")) info.version = printable_text(*v);
  if (const auto* v = find_key(map, "os")) info.os = printable_text(*v);
  if (const auto* v = find_key(map, "m")) {
    auto m = parse_dec_u64(*v);
    info.voice_port = m && *m <= 65535 ? static_cast<uint16_t>(*m) : 0;
  }
  if (const auto* v = find_key(map, "n")) {
    // 64 bits first, so an out-of-range text never wraps into the valid range.
    auto n = parse_dec_i64(*v);
    if (n && *n != 0 && *n >= -16 && *n <= 16) info.nat_step = static_cast<int32_t>(*n);
  }
  if (const auto* v = find_key(map, "e")) info.sends_pred = *v == "1";
  if (const auto* v = find_key(map, "k")) info.endpoint_tags = parse_endpoint_tags(*v);
  if (const auto* v = find_key(map, "t")) p.t = parse_dec_u64(*v).value_or(0);
  if (const auto* v = find_key(map, "v")) {
    auto n = parse_dec_u64(*v);
    p.protocol = n && *n <= UINT32_MAX ? static_cast<uint32_t>(*n) : 0;
  }
  if (const auto* v = find_key(map, "sid")) p.sid = *v;
  if (const auto* v = find_key(map, "id")) p.id = *v;

  const std::string own = peer_id_hex(own_peer_id) + ":";
  // The first addresses count; a long list must not turn into a probe storm.
  auto keep = [&p](std::vector<Endpoint>& list, std::size_t cap, const Endpoint& ep) {
    if (std::find(list.begin(), list.end(), ep) != list.end()) return;
    if (list.size() < cap) list.push_back(ep);
    else ++p.dropped_addresses;
  };
  for (std::string_view line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    std::string_view rest = line.substr(2);
    switch (line[0]) {
      case 'c':
        if (auto ep = parse_endpoint(rest)) keep(info.candidates, MAX_CANDIDATES, *ep);
        break;
      case 'o':
        if (auto ep = parse_endpoint(rest); ep && is_public_ipv4(ep->ip)) keep(info.open_addresses, MAX_OPEN_ADDRESSES, *ep);
        break;
      case 's':
        if (rest.starts_with(own)) {
          std::string_view r = rest.substr(own.size());
          auto at = r.rfind(':');
          if (at != std::string_view::npos) {
            info.spray_report = printable_text(r.substr(0, at));
            info.spray_report_age_s = parse_dec_u64(r.substr(at + 1)).value_or(0);
          }
        }
        break;
      case 'w':
        if (rest.starts_with(own)) info.relay_report = printable_text(rest.substr(own.size()));
        break;
      case 'x':
        if (rest.starts_with(own)) info.ignored_report = printable_text(rest.substr(own.size()));
        break;
      default:
        break;
    }
  }
  return p;
}

std::optional<ParsedPresence> open_presence(const Key32& network_key, ByteView payload, uint32_t own_peer_id) {
  auto plain = aead_open(network_key, payload);
  if (!plain) return std::nullopt;
  return parse_presence_text(utf8_lossy(*plain), own_peer_id);
}

std::string endpoint_fingerprint(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> texts;
  for (const auto& ep : endpoints)
    if (!is_private_ipv4(ep.ip)) texts.push_back(to_string(ep));
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined.push_back(',');
    joined += texts[i];
  }
  auto h = sha256(ByteView(reinterpret_cast<const uint8_t*>(joined.data()), joined.size()));
  return hex_encode(std::span<const uint8_t>(h.data(), 4));
}

std::string peer_endpoint_tags(const PeerTable& table) {
  std::string out;
  std::shared_lock lock(table.mu);
  for (const auto& [id, peer] : table.peers) {
    {
      std::lock_guard punch(peer->punch_mu);
      if (!peer->punch.active) continue;
    }
    std::vector<Endpoint> cands;
    {
      std::lock_guard info(peer->info_mu);
      cands = peer->info.candidates;
    }
    if (!out.empty()) out.push_back(',');
    out += peer_id_hex(id) + ":" + endpoint_fingerprint(cands);
  }
  return out;
}

bool peer_knows_our_endpoints(std::optional<Endpoint> public_addr, std::optional<Endpoint> turn_mapped,
                              uint32_t own_peer_id, const Peer& peer) {
  std::vector<Endpoint> ours;
  if (public_addr) ours.push_back(*public_addr);
  if (turn_mapped) ours.push_back(*turn_mapped);
  std::string fp = endpoint_fingerprint(ours);
  std::lock_guard lock(peer.info_mu);
  for (const auto& [id, text] : peer.info.endpoint_tags)
    if (id == own_peer_id && text == fp) return true;
  return false;
}

std::optional<Endpoint> first_public_candidate(const PeerInfo& info) {
  for (const auto& c : info.candidates)
    if (!is_private_ipv4(c.ip)) return c;
  return std::nullopt;
}

std::vector<Endpoint> peer_relay_addresses(const PeerTable& table) {
  std::vector<Endpoint> out;
  std::shared_lock lock(table.mu);
  for (const auto& [id, peer] : table.peers) {
    std::lock_guard info(peer->info_mu);
    if (peer->info.relay) out.push_back(*peer->info.relay);
  }
  return out;
}

std::vector<Endpoint> peer_bind_targets(const PeerTable& table) {
  std::vector<Endpoint> out;
  std::shared_lock lock(table.mu);
  for (const auto& [id, peer] : table.peers) {
    std::lock_guard info(peer->info_mu);
    if (peer->info.relay) out.push_back(*peer->info.relay);
    if (peer->info.nat_step)
      if (auto c = first_public_candidate(peer->info)) out.push_back(*c);
  }
  return out;
}

std::vector<PermissionLine> relay_permission_lines(const PeerTable& table, bool has_allocation,
                                                   const TurnBindingLookup& binding) {
  std::vector<PermissionLine> out;
  std::shared_lock lock(table.mu);
  for (const auto& [id, peer] : table.peers) {
    std::optional<Endpoint> cand;
    {
      std::lock_guard info(peer->info_mu);
      if (!peer->info.nat_step) continue;
      cand = first_public_candidate(peer->info);
    }
    std::optional<TurnBinding> b;
    if (cand && binding) b = binding(*cand);
    std::string perm;
    if (b) perm = has_allocation ? (b->confirmed ? "ok" : "waiting") : "no relay";
    else perm = has_allocation ? "none" : "no relay";
    out.push_back(PermissionLine{id, perm});
  }
  return out;
}

namespace {

// A line that senders cause, at most once a minute.
bool line_due(std::optional<uint64_t>& last, uint64_t now_ms) {
  if (last && elapsed_ms(now_ms, *last) < LOG_WINDOW_MS) return false;
  last = now_ms;
  return true;
}

// Counts the undecryptable presences held back in a minute that has ended.
void close_undecryptable_window(PresenceContext& ctx) {
  if (auto n = log_budget_close(ctx.memory.undecryptable, ctx.now_ms))
    log_line(strf("ignored {} more presences that do not decrypt with our secret in the last minute", *n));
}

// Keeps what a session that leaves the table must not lose.
void retire_session(PresenceMemory& memory, Peer& peer, bool replaced) {
  auto& r = memory.retired[{peer.device_id, peer.session_id}];
  {
    std::lock_guard lock(peer.replay_mu);
    r.replay = peer.replay;
  }
  r.t = std::max(r.t, peer.presence_time);
  r.replaced = r.replaced || replaced;
  while (memory.retired.size() > MAX_RETIRED_SESSIONS) {
    auto oldest = std::min_element(memory.retired.begin(), memory.retired.end(),
                                   [](const auto& a, const auto& b) { return a.second.t < b.second.t; });
    memory.retired.erase(oldest);
  }
}

// Takes the peer (this very record) and its MACs out of the tables; false when it is gone already.
bool take_out_peer(EngineShared& shared, const Peer& peer) {
  std::unique_lock table(shared.peers.mu);
  auto it = shared.peers.peers.find(peer.peer_id);
  if (it == shared.peers.peers.end() || it->second.get() != &peer) return false;
  shared.peers.peers.erase(it);
  std::unique_lock macs(shared.macs.mu);
  mac_forget_peer_locked(shared.macs, peer.peer_id);
  return true;
}

// The peer goes, but its session's replay window stays for when its presence comes back.
void drop_left_peer(EngineShared& shared, PresenceMemory& memory, const std::shared_ptr<Peer>& gone,
                    uint64_t now_ms) {
  if (!take_out_peer(shared, *gone)) return;
  retire_session(memory, *gone, false);
  memory.held.erase(gone->peer_id);
  if (line_due(memory.logged[gone->peer_id].left, now_ms))
    log_line(strf("peer left: {}", peer_info_clone(*gone).name));
}

// A peer that has not sent a packet yet is as new as its record: anybody can empty its
// presence the moment it appears, before it had a chance to talk.
bool path_silent(const Peer& peer, uint64_t now_ms) {
  const uint64_t rx = peer.last_rx_ms.load(std::memory_order_relaxed);
  return elapsed_ms(now_ms, std::max(rx, peer.created_ms)) > LEAVING_SILENCE_MS;
}

// An empty message is not sealed: anybody can send one, and a stopping broker sends one for
// every client. A peer that still talks to us stays until its path falls silent.
void remove_left_peer(PresenceContext& ctx, uint32_t peer_id, const DeviceId& sender) {
  std::shared_ptr<Peer> gone = find_peer(ctx.shared, peer_id);
  // Another device that shares the first 4 id bytes is not the one leaving.
  if (!gone || gone->device_id != sender) return;
  if (!path_silent(*gone, ctx.now_ms)) {
    gone->leaving = true;
    return;
  }
  drop_left_peer(ctx.shared, ctx.memory, gone, ctx.now_ms);
}

void check_address_collision(PresenceContext& ctx, const DeviceId& sender, const PeerInfo& info) {
  VirtualAddress& a = ctx.address;
  if (a.fixed || !info.virtual_ip || *info.virtual_ip != a.ip || !device_id_less(sender, ctx.self.device_id)) return;
  ++a.attempt;
  Ipv4 next = derive_virtual_ip(a.subnet, a.prefix, ctx.self.device_id, a.attempt);
  log_line(strf("virtual IP collision with {} -> switching to {}", info.name, to_string(next)));
  std::expected<void, std::string> moved;
  if (ctx.hooks.set_address) moved = ctx.hooks.set_address(next, a.prefix);
  if (!moved) {
    // The adapter still holds the old address: keep announcing that one.
    std::string text =
        strf("cannot switch virtual IP to {}: {}; keeping {}", to_string(next), moved.error(), to_string(a.ip));
    log_line(text);
    std::lock_guard lock(ctx.status.mu);
    ctx.status.status.address_error = text;
    return;
  }
  a.ip = next;
  {
    std::lock_guard lock(ctx.status.mu);
    ctx.status.status.ip = next;
    ctx.status.status.address_error.clear();
  }
  ctx.presence_dirty = true;
}

// Under the peer's info lock.
void update_peer(PresenceContext& ctx, Peer& peer, PeerInfo info) {
  std::lock_guard lock(peer.info_mu);
  const PeerInfo& old = peer.info;
  if (info.voice_port != old.voice_port) {
    log_line(strf("peer {}: {}", info.name,
                  info.voice_port ? strf("voice server (Mumble) on port {}", info.voice_port)
                                  : std::string("voice server stopped")));
  }
  if (info.candidates != old.candidates || info.nat_step != old.nat_step) {
    std::lock_guard punch(peer.punch_mu);
    peer.punch = PunchState{};
  }
  if (info.relay != old.relay) {
    std::lock_guard link(peer.link_mu);
    peer.link.relay_channel.reset();
  }
  if (ctx.own_nat_step) {
    if (!info.relay_report.empty() && info.relay_report != old.relay_report)
      log_line(strf("peer {}: its relay's permission for our probes: {}", info.name, info.relay_report));
    if (!info.spray_report.empty() && info.spray_report != old.spray_report) {
      auto colon = info.spray_report.find(':');
      if (colon != std::string::npos) {
        log_line(strf("peer {}: it saw our probe from port {} and tried our ports {}", info.name,
                      std::string_view(info.spray_report).substr(0, colon),
                      replace_all(std::string_view(info.spray_report).substr(colon + 1), '-', "..")));
      }
    }
    if (!info.ignored_report.empty() && info.ignored_report != old.ignored_report)
      log_line(strf("peer {}: it got our probe but {}", info.name, info.ignored_report));
  }
  peer.info = std::move(info);
}

// The later of the peer's last authenticated packet and its last accepted presence.
uint64_t last_sign_of_life(const Peer& peer) {
  return std::max(peer.last_rx_ms.load(std::memory_order_relaxed),
                  peer.last_presence_ms.load(std::memory_order_relaxed));
}

std::shared_ptr<Peer> create_peer(PresenceContext& ctx, uint32_t peer_id, const DeviceId& sender,
                                  const SessionId& sid, ParsedPresence parsed) {
  const PeerInfo& info = parsed.info;
  Key32 key = derive_packet_key(ctx.self.network_key, sender, sid);
  // A session that comes back after a "left" or a time-out: its packets were seen before.
  std::optional<RetiredSession> back;
  if (auto it = ctx.memory.retired.find({sender, sid}); it != ctx.memory.retired.end()) {
    back = it->second;
    ctx.memory.retired.erase(it);
  }
  if (!back || line_due(ctx.memory.logged[peer_id].joined, ctx.now_ms)) {
    log_line(strf("peer joined: {} {} ({} candidate{}{})", info.name,
                  info.virtual_ip ? to_string(*info.virtual_ip) : std::string(), info.candidates.size(),
                  info.candidates.size() == 1 ? "" : "s", info.relay ? ", relay" : ""));
    if (info.voice_port != 0) log_line(strf("peer {}: voice server (Mumble) on port {}", info.name, info.voice_port));
    if (parsed.protocol != PRESENCE_PROTOCOL) {
      std::string who = parsed.protocol > PRESENCE_PROTOCOL ? std::string("this device") : info.name;
      log_line(strf("warning: peer {} speaks protocol v{} (version {}), we speak v{} (version {}): update {}; the "
                    "connection may not work",
                    info.name, parsed.protocol, info.version, PRESENCE_PROTOCOL, ctx.self.version, who));
    } else if (!info.version.empty() && info.version != ctx.self.version) {
      log_line(strf("peer {} runs version {} (we run {})", info.name, info.version, ctx.self.version));
    }
  }
  auto peer = std::make_shared<Peer>(peer_id, sender, sid, key, std::move(parsed.info), ctx.now_ms,
                                     back ? std::max(back->t, parsed.t) : parsed.t);
  if (back) peer->replay = back->replay;  // not shared with any thread yet
  std::shared_ptr<Peer> old;
  {
    std::unique_lock table(ctx.shared.peers.mu);
    auto& slot = ctx.shared.peers.peers[peer_id];
    old = std::exchange(slot, peer);
  }
  // The session it replaces never comes back; another device's may.
  if (old) retire_session(ctx.memory, *old, old->device_id == sender);
  return peer;
}

}  // namespace

void handle_presence(PresenceContext& ctx, std::string_view topic, ByteView payload) {
  auto slash = topic.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? topic : topic.substr(slash + 1);
  auto id_bytes = hex_decode(segment);
  if (!id_bytes || id_bytes->size() != 8) return;
  DeviceId sender{};
  std::copy(id_bytes->begin(), id_bytes->end(), sender.begin());

  if (sender == ctx.self.device_id) {
    if (payload.empty()) {
      ctx.presence_dirty = true;
      if (line_due(ctx.memory.own_emptied, ctx.now_ms))
        log_line("our presence was emptied on the broker; publishing it again");
      return;
    }
    auto own = open_presence(ctx.self.network_key, payload, ctx.self.peer_id);
    if (!own || own->sid != hex_encode(ctx.self.session_id) || !ctx.echo_since) return;
    ctx.echo_since.reset();
    std::lock_guard lock(ctx.status.mu);
    ctx.status.status.broker_echo_ok = true;
    if (ctx.status.status.mqtt_error.starts_with("MQTT broker: our")) ctx.status.status.mqtt_error.clear();
    return;
  }

  const uint32_t peer_id = peer_id_of(sender);
  if (payload.empty()) {
    remove_left_peer(ctx, peer_id, sender);
    return;
  }

  auto parsed = open_presence(ctx.self.network_key, payload, ctx.self.peer_id);
  if (!parsed) {
    // Anybody who may publish on the broker can send these: the log must not fill with them.
    close_undecryptable_window(ctx);
    if (log_budget_take(ctx.memory.undecryptable, ctx.now_ms, UNDECRYPTABLE_LINES_PER_MINUTE))
      log_line(strf("ignoring presence that does not decrypt with our secret ({})", segment));
    return;
  }
  // The topic is not sealed: only the sealed id names the sender.
  auto sealed_id = hex_decode(parsed->id);
  if (!sealed_id || sealed_id->size() != 8 || !std::equal(sealed_id->begin(), sealed_id->end(), sender.begin())) {
    log_line(strf("ignoring presence whose id does not match its topic ({})", segment));
    return;
  }
  if (ctx.unix_now_s > saturating_add(parsed->t, PRESENCE_MAX_AGE_S)) return;
  auto sid_bytes = hex_decode(parsed->sid);
  if (!sid_bytes || sid_bytes->size() != 16) return;
  SessionId sid{};
  std::copy(sid_bytes->begin(), sid_bytes->end(), sid.begin());

  // A session that a newer one replaced stays replaced, whatever its t= says; one that left or
  // timed out comes back only with a presence it built after that (a saved one is a replay).
  if (auto it = ctx.memory.retired.find({sender, sid});
      it != ctx.memory.retired.end() && (it->second.replaced || parsed->t <= it->second.t))
    return;

  std::shared_ptr<Peer> peer = find_peer(ctx.shared, peer_id);
  const bool same_device = peer && peer->device_id == sender;
  // A presence older than the live session's may be a replay of an earlier run; or the device
  // restarted with a clock behind the old one's. It takes over once the stored session is silent.
  if (same_device && peer->session_id != sid && parsed->t < peer->presence_time &&
      elapsed_ms(ctx.now_ms, last_sign_of_life(*peer)) < SESSION_SILENT_MS) {
    ctx.memory.held[peer_id] = HeldPresence{std::string(topic), Bytes(payload.begin(), payload.end())};
    return;
  }
  if (!peer) {
    std::size_t peers = 0;
    {
      std::shared_lock lock(ctx.shared.peers.mu);
      peers = ctx.shared.peers.peers.size();
    }
    if (peers >= MAX_PEERS) {
      if (line_due(ctx.memory.table_full, ctx.now_ms))
        log_line(strf("ignoring new devices: the network already has {} peers", MAX_PEERS));
      return;
    }
  }
  if (parsed->dropped_addresses > 0 && line_due(ctx.memory.logged[peer_id].trimmed, ctx.now_ms)) {
    log_line(strf("peer {}: kept the first {} candidates and {} open addresses, dropped {} more", parsed->info.name,
                  MAX_CANDIDATES, MAX_OPEN_ADDRESSES, parsed->dropped_addresses));
  }

  check_address_collision(ctx, sender, parsed->info);

  if (same_device && peer->session_id == sid) {
    update_peer(ctx, *peer, std::move(parsed->info));
    peer->leaving = false;
    peer->presence_time = std::max(peer->presence_time, parsed->t);
  } else {
    ctx.memory.held.erase(peer_id);
    peer = create_peer(ctx, peer_id, sender, sid, std::move(*parsed));
  }

  peer->last_presence_ms.store(ctx.now_ms, std::memory_order_relaxed);
  if (ctx.hooks.turn_configured) {
    std::optional<Endpoint> relay, cand;
    {
      std::lock_guard lock(peer->info_mu);
      relay = peer->info.relay;
      if (peer->info.nat_step) cand = first_public_candidate(peer->info);
    }
    auto lookup = [&](const Endpoint& ep) -> std::optional<TurnBinding> {
      return ctx.hooks.turn_binding ? ctx.hooks.turn_binding(ep) : std::nullopt;
    };
    if (relay) {
      if (auto b = lookup(*relay)) {
        if (b->confirmed) {
          std::lock_guard link(peer->link_mu);
          peer->link.relay_channel = b->channel;
        }
      } else if (ctx.hooks.turn_channel_bind) {
        ctx.hooks.turn_channel_bind(*relay);
      }
    }
    if (cand && !lookup(*cand) && ctx.hooks.turn_channel_bind) ctx.hooks.turn_channel_bind(*cand);
  }
  if (ctx.hooks.send_probes) ctx.hooks.send_probes(peer);
}

void presence_housekeeping(PresenceContext& ctx) {
  PresenceMemory& m = ctx.memory;
  close_undecryptable_window(ctx);
  std::erase_if(m.retired, [&](const auto& kv) {
    return ctx.unix_now_s > saturating_add(kv.second.t, RETIRED_SESSION_KEEP_S);
  });
  std::erase_if(m.logged, [&](const auto& kv) {
    auto old = [&](const std::optional<uint64_t>& t) { return !t || elapsed_ms(ctx.now_ms, *t) >= LOG_WINDOW_MS; };
    return old(kv.second.left) && old(kv.second.joined) && old(kv.second.trimmed);
  });
  std::vector<uint32_t> due;
  for (const auto& [id, held] : m.held) {
    auto peer = find_peer(ctx.shared, id);
    if (!peer || elapsed_ms(ctx.now_ms, last_sign_of_life(*peer)) >= SESSION_SILENT_MS) due.push_back(id);
  }
  for (uint32_t id : due) {
    auto it = m.held.find(id);
    if (it == m.held.end()) continue;
    HeldPresence held = std::move(it->second);
    m.held.erase(it);
    handle_presence(ctx, held.topic, held.payload);
  }
}

bool expire_silent_peer(EngineShared& shared, const std::shared_ptr<Peer>& peer, uint64_t now_ms,
                        PresenceMemory* memory) {
  if (elapsed_ms(now_ms, last_sign_of_life(*peer)) <= PEER_TIMEOUT_MS) return false;
  if (!take_out_peer(shared, *peer)) return false;
  if (memory) retire_session(*memory, *peer, false);
  log_line(strf("peer timed out: {}", peer_info_clone(*peer).name));
  return true;
}

bool expire_leaving_peer(EngineShared& shared, const std::shared_ptr<Peer>& peer, uint64_t now_ms,
                         PresenceMemory& memory) {
  if (!peer->leaving || !path_silent(*peer, now_ms) || find_peer(shared, peer->peer_id) != peer) return false;
  drop_left_peer(shared, memory, peer, now_ms);
  return true;
}

}  // namespace tovmira
