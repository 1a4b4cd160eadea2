#include "engine/turn_client.hpp"

#include <algorithm>

#include "engine/peer_packet.hpp"
#include "engine/presence.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {

std::string method_text(uint16_t method) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string out;
  for (uint16_t v = method; v; v >>= 4) out.insert(out.begin(), DIGITS[v & 15]);
  return "0x" + (out.empty() ? std::string("0") : out);
}

std::optional<Endpoint> stored_peer(const TurnTransaction& t) {
  const auto* a = stun_find(t.attributes, TURN_ATTR_XOR_PEER_ADDRESS);
  return a ? stun_xor_address(a->value) : std::nullopt;
}

std::optional<uint32_t> lifetime_of(const std::vector<StunAttribute>& attrs) {
  const auto* a = stun_find(attrs, TURN_ATTR_LIFETIME);
  if (!a || a->value.size() < 4) return std::nullopt;
  return get_u32(a->value.data());
}

void send_with(TurnClient& c, const TurnSender& send, uint16_t method, std::vector<StunAttribute> attributes,
               uint8_t retries, EngineInstant now, EngineInstant first_sent) {
  const TransactionId id = stun_new_txid();
  Bytes wire;
  if (!c.nonce.empty()) {
    std::vector<StunAttribute> full = attributes;
    full.push_back({TURN_ATTR_USERNAME, Bytes(c.user.begin(), c.user.end())});
    full.push_back({TURN_ATTR_REALM, c.realm});
    full.push_back({TURN_ATTR_NONCE, c.nonce});
    wire = stun_encode(method, id, full, ByteView(c.key));
  } else {
    wire = stun_encode(method, id, attributes);
  }
  if (c.server) send(wire, *c.server);
  c.last_sent_at = now;
  c.transactions[id] = TurnTransaction{method, retries, std::move(attributes), now, first_sent, std::move(wire), 1,
                                       now + TURN_RTO, TURN_RTO};
}

// The request that replaces these ends their retransmissions: one of a kind is in flight.
template <typename Pred>
void supersede(TurnClient& c, Pred same_kind) {
  std::erase_if(c.transactions, [&](const auto& kv) { return same_kind(kv.second); });
}

// A number the server cannot hold for another address: the address's own remembered one, or
// the next one that no binding uses and no other address may still hold.
uint16_t pick_channel(TurnClient& c, const Endpoint& peer, EngineInstant now) {
  if (auto it = c.remembered.find(peer); it != c.remembered.end() && now - it->second.last_bind_at < TURN_CHANNEL_MEMORY)
    return it->second.channel;
  auto taken = [&](uint16_t ch) {
    for (const auto& [ep, b] : c.bindings)
      if (b.channel == ch) return true;
    for (const auto& [ep, r] : c.remembered)
      if (ep != peer && r.channel == ch && now - r.last_bind_at < TURN_CHANNEL_MEMORY) return true;
    return false;
  };
  const uint16_t first = c.next_channel;
  for (unsigned tries = 0; tries <= TURN_LAST_CHANNEL - TURN_FIRST_CHANNEL; ++tries) {
    const uint16_t ch = c.next_channel;
    c.next_channel = ch >= TURN_LAST_CHANNEL ? TURN_FIRST_CHANNEL : uint16_t(ch + 1);
    if (!taken(ch)) return ch;
  }
  return first;  // every number in use: the server will refuse this one
}

}  // namespace

Bytes turn_u32(uint32_t v) {
  Bytes b(4);
  put_u32(b.data(), v);
  return b;
}

bool is_stun_error_response(uint16_t type) { return (type & 0x0110) == 0x0110; }

int turn_error_code(const StunMessage& msg) {
  const auto* a = stun_find(msg, TURN_ATTR_ERROR_CODE);
  if (!a || a->value.size() <= 3) return 0;
  return a->value[2] * 100 + a->value[3];
}

EngineClock::duration turn_refresh_interval(const TurnClient& c) {
  return std::clamp<EngineClock::duration>(std::chrono::seconds(c.granted_lifetime / 2), TURN_REFRESH_MIN,
                                           TURN_REFRESH_MAX);
}

void drop_answer_not_ours(std::optional<Endpoint>& addr, const Endpoint& server, std::string_view who,
                          IgnoredAnswers& logged) {
  if (!addr || answer_may_be_ours(*addr, server.ip)) return;
  // A server that keeps sending new ones does not grow the record without end.
  if (logged.size() < 16 && logged.insert({server, *addr}).second)
    log_line(strf("{} {} answered with {}, which cannot be ours; ignored", who, to_string(server), to_string(*addr)));
  addr.reset();
}

TurnClient make_turn_client(std::string user, std::string password, std::optional<Endpoint> server) {
  TurnClient c;
  c.user = std::move(user);
  c.password = std::move(password);
  c.server = server;
  return c;
}

void turn_send_request(TurnClient& c, const TurnSender& send, uint16_t method, std::vector<StunAttribute> attributes,
                       uint8_t retries, EngineInstant now) {
  send_with(c, send, method, std::move(attributes), retries, now, now);
}

void turn_channel_bind(TurnClient& c, const TurnSender& send, const Endpoint& peer, EngineInstant now) {
  if (!c.relayed) return;
  uint16_t channel;
  if (auto it = c.bindings.find(peer); it != c.bindings.end()) {
    it->second.requested_at = now;
    channel = it->second.channel;
  } else {
    channel = pick_channel(c, peer, now);
    c.bindings[peer] = ChannelBinding{channel, now, std::nullopt};
  }
  c.remembered[peer] = RememberedChannel{channel, now};
  supersede(c, [&](const TurnTransaction& t) { return t.method == TURN_CHANNEL_BIND && stored_peer(t) == peer; });
  Bytes number(4, 0);
  put_u16(number.data(), channel);
  auto xa = stun_xor_address_value(peer);
  turn_send_request(c, send, TURN_CHANNEL_BIND,
                    {{TURN_ATTR_CHANNEL_NUMBER, number}, {TURN_ATTR_XOR_PEER_ADDRESS, Bytes(xa.begin(), xa.end())}}, 0,
                    now);
}

void turn_reset(TurnClient& c) {
  c.relayed.reset();
  c.mapped.reset();
  c.allocated_at.reset();
  c.allocate_at.reset();
  c.refused = false;
  c.bindings.clear();
  c.transactions.clear();
  // A new allocation starts without channels.
  c.remembered.clear();
  c.bind_failures_logged.clear();
  c.granted_lifetime = TURN_LIFETIME;
}

void turn_maintain(TurnClient& c, const TurnSender& send, const std::vector<Endpoint>& targets, EngineInstant now) {
  std::erase_if(c.bindings, [&](const auto& kv) {
    return std::find(targets.begin(), targets.end(), kv.first) == targets.end();
  });
  std::erase_if(c.transactions, [&](const auto& kv) { return now - kv.second.first_sent_at >= TURN_TRANSACTION_LIFE; });
  std::erase_if(c.remembered, [&](const auto& kv) { return now - kv.second.last_bind_at >= TURN_CHANNEL_MEMORY; });

  if (c.allocated_at) {
    if (now - *c.allocated_at > turn_refresh_interval(c)) {
      c.allocated_at = now;
      turn_send_request(c, send, TURN_REFRESH, {{TURN_ATTR_LIFETIME, turn_u32(TURN_LIFETIME)}}, 0, now);
    }
  } else if (!c.allocate_at || now - *c.allocate_at > (c.refused ? TURN_REFUSED_RETRY : TURN_ALLOCATE_RETRY)) {
    c.allocate_at = now;
    supersede(c, [](const TurnTransaction& t) { return t.method == TURN_ALLOCATE; });
    turn_send_request(c, send, TURN_ALLOCATE,
                      {{TURN_ATTR_REQUESTED_TRANSPORT, {17, 0, 0, 0}}, {TURN_ATTR_LIFETIME, turn_u32(TURN_LIFETIME)}},
                      0, now);
  }

  // A refresh of the allocation that got no answer goes out again while it is still worth it.
  std::vector<TransactionId> lost;
  for (const auto& [id, t] : c.transactions)
    if (t.method == TURN_REFRESH && lifetime_of(t.attributes).value_or(0) != 0 && now - t.sent_at >= TURN_REFRESH_RESEND)
      lost.push_back(id);
  for (const auto& id : lost) {
    TurnTransaction t = std::move(c.transactions[id]);
    c.transactions.erase(id);
    send_with(c, send, t.method, std::move(t.attributes), t.retries, now, t.first_sent_at);
  }

  if (c.relayed && c.server && (!c.last_sent_at || now - *c.last_sent_at >= TURN_KEEPALIVE_EVERY)) {
    send(stun_encode(STUN_BINDING_INDICATION, stun_new_txid(), {}), *c.server);
    c.last_sent_at = now;
  }

  // Unconfirmed bindings, and confirmed ones due for a refresh, until the server confirms.
  std::vector<Endpoint> due;
  for (const auto& [ep, b] : c.bindings) {
    const bool wanted = !b.confirmed_at || now - *b.confirmed_at > TURN_CHANNEL_REFRESH;
    if (wanted && now - b.requested_at >= TURN_CHANNEL_RESEND) due.push_back(ep);
  }
  for (const auto& ep : due) turn_channel_bind(c, send, ep, now);
}

void turn_retransmit(TurnClient& c, const TurnSender& send, EngineInstant now) {
  for (auto& [id, t] : c.transactions) {
    if (t.sends >= TURN_MAX_SENDS || now < t.resend_at) continue;
    if (c.server) send(t.wire, *c.server);
    c.last_sent_at = now;
    ++t.sends;
    t.rto *= 2;
    t.resend_at = now + t.rto;
  }
}

TurnResponseEffect turn_handle_response(TurnClient& c, const TurnSender& send, const StunMessage& msg,
                                        EngineInstant now) {
  TurnResponseEffect effect;
  auto it = c.transactions.find(msg.txid);
  if (it == c.transactions.end()) return effect;
  TurnTransaction t = std::move(it->second);
  c.transactions.erase(it);
  const auto before = c.relayed;

  if (is_stun_error_response(msg.type)) {
    const int code = turn_error_code(msg);
    if ((code == 401 || code == 438) && t.retries <= 1) {
      if (const auto* r = stun_find(msg, TURN_ATTR_REALM)) c.realm = r->value;
      if (const auto* n = stun_find(msg, TURN_ATTR_NONCE)) c.nonce = n->value;
      const std::string text = strf("{}:{}:{}", c.user, utf8_lossy(c.realm), c.password);
      auto k = md5(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      c.key.assign(k.begin(), k.end());
      turn_send_request(c, send, t.method, std::move(t.attributes), uint8_t(t.retries + 1), now);
    } else if (t.method == TURN_ALLOCATE) {
      if (code == 437) {
        // The server still holds an allocation of ours: release it; the rhythm allocates anew.
        turn_send_request(c, send, TURN_REFRESH, {{TURN_ATTR_LIFETIME, turn_u32(0)}}, 0, now);
      } else {
        log_line(strf("TURN: allocation refused (error {}) \xE2\x80\x94 relay disabled, direct only", code));
        c.refused = true;
      }
    } else if (t.method == TURN_REFRESH || (t.method == TURN_CHANNEL_BIND && code == 437)) {
      if (c.relayed)
        log_line(strf("TURN: relay allocation lost (request {} failed with {}); allocating a new one",
                      method_text(t.method), code));
      turn_reset(c);
    } else if (t.method == TURN_CHANNEL_BIND) {
      // One peer the server will not bind (a denied address, a number it still holds):
      // that binding goes, the allocation stays for the others.
      if (auto peer = stored_peer(t)) {
        c.bindings.erase(*peer);
        if (c.bind_failures_logged.insert({*peer, code}).second)
          log_line(strf("TURN: request {} failed with {}", method_text(t.method), code));
      }
    } else {
      log_line(strf("TURN: request {} failed with {}", method_text(t.method), code));
    }
  } else if (t.method == TURN_ALLOCATE) {
    const auto* r = stun_find(msg, TURN_ATTR_XOR_RELAYED_ADDRESS);
    const auto* m = stun_find(msg, STUN_ATTR_XOR_MAPPED_ADDRESS);
    c.relayed = r ? stun_xor_address(r->value) : std::nullopt;
    c.mapped = m ? stun_xor_address(m->value) : std::nullopt;
    if (c.server) {
      drop_answer_not_ours(c.relayed, *c.server, "TURN server", c.ignored_answers);
      drop_answer_not_ours(c.mapped, *c.server, "TURN server", c.ignored_answers);
    }
    c.allocated_at = now;
    c.refused = false;
    if (auto granted = lifetime_of(msg.attributes); granted && *granted > 0) c.granted_lifetime = *granted;
    if (c.relayed)
      log_line(strf("TURN: relay allocated {}", to_string(*c.relayed)));
    else if (!r)
      log_line("TURN: the server allocated no IPv4 relay address; no relay");
  } else if (t.method == TURN_CHANNEL_BIND) {
    if (auto peer = stored_peer(t)) {
      if (auto b = c.bindings.find(*peer); b != c.bindings.end()) {
        b->second.confirmed_at = now;
        effect.bound_peer = *peer;
        effect.bound_channel = b->second.channel;
      }
    }
  } else if (t.method == TURN_REFRESH && lifetime_of(t.attributes).value_or(0) != 0) {
    if (auto granted = lifetime_of(msg.attributes); granted && *granted > 0) c.granted_lifetime = *granted;
  }
  effect.relayed_changed = c.relayed != before;
  return effect;
}

void turn_check_allocation(TurnClient& c, const TurnSender& send, EngineInstant now) {
  if (!c.allocated_at || now - *c.allocated_at < TURN_SILENCE_CHECK_EVERY) return;
  c.allocated_at = now;
  turn_send_request(c, send, TURN_REFRESH, {{TURN_ATTR_LIFETIME, turn_u32(TURN_LIFETIME)}}, 0, now);
}

void turn_release(TurnClient& c, const TurnSender& send, EngineInstant now) {
  if (c.relayed) turn_send_request(c, send, TURN_REFRESH, {{TURN_ATTR_LIFETIME, turn_u32(0)}}, 0, now);
}

bool turn_release_pending(const TurnClient& c) {
  for (const auto& [id, t] : c.transactions)
    if (t.method == TURN_REFRESH && lifetime_of(t.attributes) == 0u) return true;
  return false;
}

}  // namespace tovmira
