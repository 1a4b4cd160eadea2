// The relay client against a scripted TURN server: the server decodes every request, checks
// its MESSAGE-INTEGRITY with the long-term key MD5("user:realm:password") and answers as the
// test says; time is the test's own.
#include "engine/turn_client.hpp"

#include <gtest/gtest.h>

#include "engine/peer_packet.hpp"
#include "fakes/log_watch.hpp"
#include "foundations/text.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;
using testing::LogWatch;

Endpoint ep(std::string_view s) { return *parse_endpoint(s); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Endpoint SERVER = ep("203.0.113.1:3478");
const Endpoint RELAYED = ep("203.0.113.1:49160");
const Endpoint MAPPED = ep("198.51.100.7:40001");

struct ScriptedServer {
  std::string user = "alice", realm = "test.example", password = "pwA";
  Bytes nonce = text("n0nce");
  std::vector<Bytes> got;
  Endpoint at = SERVER;

  TurnSender sender() {
    return [this](std::span<const uint8_t> d, const Endpoint& to) {
      EXPECT_EQ(to, at);
      got.emplace_back(d.begin(), d.end());
    };
  }
  StunMessage req(std::size_t i) const { return *stun_decode(got.at(i)); }
  StunMessage last() const { return req(got.size() - 1); }
  std::size_t count(uint16_t method) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < got.size(); ++i) n += req(i).type == method;
    return n;
  }
  // The request's integrity under the long-term key, and its credentials.
  bool authentic(const Bytes& raw) const {
    auto m = stun_decode(raw);
    if (!m || m->attributes.size() < 4) return false;
    const auto& a = m->attributes;
    const auto& mi = a.back();
    if (mi.type != STUN_ATTR_MESSAGE_INTEGRITY || raw.size() < 24) return false;
    if (a[a.size() - 4].value != text(user) || a[a.size() - 3].value != text(realm) || a[a.size() - 2].value != nonce)
      return false;
    const std::string cred = user + ":" + realm + ":" + password;
    auto key = md5(text(cred));
    auto mac = hmac_sha1(key, ByteView(raw.data(), raw.size() - 24));
    return std::equal(mac.begin(), mac.end(), mi.value.begin());
  }
  StunMessage error(const StunMessage& r, int code, bool challenge = false) const {
    std::vector<StunAttribute> attrs = {{TURN_ATTR_ERROR_CODE, {0, 0, uint8_t(code / 100), uint8_t(code % 100)}}};
    if (challenge) {
      attrs.push_back({TURN_ATTR_REALM, text(realm)});
      attrs.push_back({TURN_ATTR_NONCE, nonce});
    }
    return *stun_decode(stun_encode(uint16_t(r.type | 0x0110), r.txid, attrs));
  }
  StunMessage success(const StunMessage& r, std::vector<StunAttribute> attrs = {}) const {
    return *stun_decode(stun_encode(uint16_t(r.type | 0x0100), r.txid, attrs));
  }
  StunMessage allocated(const StunMessage& r, uint32_t lifetime = 600) const {
    auto x = stun_xor_address_value(RELAYED);
    auto m = stun_xor_address_value(MAPPED);
    return success(r, {{TURN_ATTR_XOR_RELAYED_ADDRESS, Bytes(x.begin(), x.end())},
                       {STUN_ATTR_XOR_MAPPED_ADDRESS, Bytes(m.begin(), m.end())},
                       {TURN_ATTR_LIFETIME, turn_u32(lifetime)}});
  }
};

std::optional<uint32_t> lifetime(const StunMessage& m) {
  const auto* a = stun_find(m, TURN_ATTR_LIFETIME);
  return a && a->value.size() == 4 ? std::optional<uint32_t>(get_u32(a->value.data())) : std::nullopt;
}
uint16_t channel_of(const StunMessage& m) { return get_u16(stun_find(m, TURN_ATTR_CHANNEL_NUMBER)->value.data()); }
Endpoint peer_of(const StunMessage& m) { return *stun_xor_address(stun_find(m, TURN_ATTR_XOR_PEER_ADDRESS)->value); }

struct Rig {
  ScriptedServer srv;
  TurnClient c = make_turn_client("alice", "pwA", SERVER);
  EngineInstant t0 = EngineInstant{} + 1000s;
  EngineInstant now = t0;
  TurnSender send = srv.sender();
  std::vector<Endpoint> targets;

  void tick(std::chrono::milliseconds d = 1000ms) {
    now += d;
    turn_maintain(c, send, targets, now);
  }
  TurnResponseEffect answer(const StunMessage& m) { return turn_handle_response(c, send, m, now); }
  // Allocate, 401 challenge, authenticated Allocate, success.
  void allocate(uint32_t lifetime = 600) {
    tick();
    ASSERT_EQ(srv.last().type, TURN_ALLOCATE);
    answer(srv.error(srv.last(), 401, true));
    ASSERT_TRUE(srv.authentic(srv.got.back()));
    answer(srv.allocated(srv.last(), lifetime));
    ASSERT_EQ(c.relayed, RELAYED);
  }
  void confirm_last_bind() { answer(srv.success(srv.last())); }
};

TEST(TurnClient, FirstAllocateIsPlainThenAuthenticatedAfterTheChallenge) {
  Rig r;
  LogWatch log;
  r.tick();
  auto first = r.srv.last();
  EXPECT_EQ(first.type, TURN_ALLOCATE);
  ASSERT_EQ(first.attributes.size(), 2u);
  EXPECT_EQ(first.attributes[0], (StunAttribute{TURN_ATTR_REQUESTED_TRANSPORT, {17, 0, 0, 0}}));
  EXPECT_EQ(lifetime(first), 600u);
  r.answer(r.srv.error(first, 401, true));
  ASSERT_EQ(r.srv.got.size(), 2u);
  EXPECT_TRUE(r.srv.authentic(r.srv.got[1]));
  EXPECT_EQ(r.c.key.size(), 16u);
  auto eff = r.answer(r.srv.allocated(r.srv.last()));
  EXPECT_TRUE(eff.relayed_changed);
  EXPECT_EQ(r.c.relayed, RELAYED);
  EXPECT_EQ(r.c.mapped, MAPPED);
  EXPECT_TRUE(log.has("TURN: relay allocated 203.0.113.1:49160"));
  // Every later request carries the credentials.
  r.targets = {ep("198.51.100.9:49170")};
  turn_channel_bind(r.c, r.send, r.targets[0], r.now);
  EXPECT_TRUE(r.srv.authentic(r.srv.got.back()));
}

TEST(TurnClient, ThirdChallengeInARowIsAFailure) {
  Rig r;
  LogWatch log;
  r.tick();
  r.answer(r.srv.error(r.srv.last(), 401, true));
  r.answer(r.srv.error(r.srv.last(), 401, true));  // retry count 1: once more
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), 3u);
  r.answer(r.srv.error(r.srv.last(), 401, true));  // retry count 2: refused
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), 3u);
  EXPECT_TRUE(r.c.refused);
  EXPECT_TRUE(log.has("TURN: allocation refused (error 401) \xE2\x80\x94 relay disabled, direct only"));
}

TEST(TurnClient, StaleNonceIsReplacedAndTheRequestResent) {
  Rig r;
  r.allocate();
  r.srv.nonce = text("fresh");
  r.tick(301s);  // refresh due
  auto refresh = r.srv.last();
  ASSERT_EQ(refresh.type, TURN_REFRESH);
  r.answer(r.srv.error(refresh, 438, true));
  EXPECT_EQ(r.c.nonce, text("fresh"));
  EXPECT_EQ(r.srv.last().type, TURN_REFRESH);
  EXPECT_TRUE(r.srv.authentic(r.srv.got.back()));
  EXPECT_EQ(lifetime(r.srv.last()), 600u);
}

TEST(TurnClient, AllocateMismatchReleasesTheOldAllocationSilently) {
  Rig r;
  LogWatch log;
  r.tick();
  r.answer(r.srv.error(r.srv.last(), 401, true));
  r.answer(r.srv.error(r.srv.last(), 437));
  EXPECT_EQ(r.srv.last().type, TURN_REFRESH);
  EXPECT_EQ(lifetime(r.srv.last()), 0u);
  EXPECT_EQ(log.count_containing("TURN:"), 0u);
  const auto n = r.srv.count(TURN_ALLOCATE);
  r.tick(1000ms);
  r.tick(4000ms);  // 5 s after the Allocate: not yet
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), n);
  r.tick(1000ms);
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), n + 1);
}

TEST(TurnClient, QuotaRefusalRetriesAfterSixtySeconds) {
  Rig r;
  LogWatch log;
  r.tick();
  r.answer(r.srv.error(r.srv.last(), 401, true));
  r.answer(r.srv.error(r.srv.last(), 486));
  EXPECT_EQ(log.count_containing("TURN: allocation refused (error 486)"), 1u);
  const auto n = r.srv.count(TURN_ALLOCATE);
  for (int i = 0; i < 59; ++i) r.tick();
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), n);
  r.tick(2s);
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), n + 1);
  r.answer(r.srv.allocated(r.srv.last()));
  EXPECT_FALSE(r.c.refused);
}

TEST(TurnClient, RefreshLostAllocationResetsAndAllocatesAgain) {
  Rig r;
  LogWatch log;
  r.allocate();
  r.tick(301s);
  r.answer(r.srv.error(r.srv.last(), 437));
  EXPECT_TRUE(log.has("TURN: relay allocation lost (request 0x4 failed with 437); allocating a new one"));
  EXPECT_FALSE(r.c.relayed);
  EXPECT_TRUE(r.c.bindings.empty());
  const auto n = r.srv.count(TURN_ALLOCATE);
  r.tick();
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), n + 1);
}

// Fault: after a server restart the relay stayed dead until the next periodic Refresh.
TEST(TurnClient, SilenceCheckAsksAtMostEveryTenSecondsAndFindsALostAllocation) {
  Rig r;
  LogWatch log;
  r.allocate();
  const auto n = r.srv.count(TURN_REFRESH);
  turn_check_allocation(r.c, r.send, r.now);  // just allocated: nothing to ask yet
  r.now += TURN_SILENCE_CHECK_EVERY - 1s;
  turn_check_allocation(r.c, r.send, r.now);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n);
  r.now += 1s;
  turn_check_allocation(r.c, r.send, r.now);
  ASSERT_EQ(r.srv.count(TURN_REFRESH), n + 1);
  EXPECT_EQ(lifetime(r.srv.last()), 600u);
  turn_check_allocation(r.c, r.send, r.now + 1s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n + 1);
  r.answer(r.srv.error(r.srv.last(), 437));  // the restarted server has no allocation of ours
  EXPECT_TRUE(log.has("TURN: relay allocation lost (request 0x4 failed with 437); allocating a new one"));
  EXPECT_FALSE(r.c.relayed);
  const auto a = r.srv.count(TURN_ALLOCATE);
  r.tick();
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), a + 1);
  // Without an allocation there is nothing to ask about.
  const auto m = r.srv.count(TURN_REFRESH);
  turn_check_allocation(r.c, r.send, r.now + 60s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), m);
}

TEST(TurnClient, ErrorWithoutCodeAndUnknownTransactions) {
  Rig r;
  LogWatch log;
  r.allocate();
  auto xa = stun_xor_address_value(MAPPED);
  turn_send_request(r.c, r.send, TURN_CREATE_PERMISSION, {{TURN_ATTR_XOR_PEER_ADDRESS, Bytes(xa.begin(), xa.end())}},
                    0, r.now);
  auto perm = r.srv.last();
  auto bare = *stun_decode(stun_encode(uint16_t(perm.type | 0x0110), perm.txid, {}));
  r.answer(bare);
  EXPECT_TRUE(log.has("TURN: request 0x8 failed with 0"));
  EXPECT_EQ(r.c.relayed, RELAYED);
  // An answer to nothing we asked, or asked twice, is ignored.
  r.answer(bare);
  EXPECT_EQ(log.count_containing("TURN: request"), 1u);
}

TEST(TurnClient, ChannelNumbersWrapAndBindingsKeepTheirs) {
  Rig r;
  r.allocate();
  r.c.next_channel = TURN_LAST_CHANNEL;
  const Endpoint a = ep("198.51.100.9:1"), b = ep("198.51.100.9:2");
  r.targets = {a, b};
  turn_channel_bind(r.c, r.send, a, r.now);
  EXPECT_EQ(channel_of(r.srv.last()), 0x7FFE);
  EXPECT_EQ(peer_of(r.srv.last()), a);
  turn_channel_bind(r.c, r.send, b, r.now);
  EXPECT_EQ(channel_of(r.srv.last()), 0x4000);
  turn_channel_bind(r.c, r.send, a, r.now);
  EXPECT_EQ(channel_of(r.srv.last()), 0x7FFE);
  EXPECT_EQ(r.c.next_channel, 0x4001);
}

TEST(TurnClient, ChannelBindSuccessConfirmsAndRefreshesOnlyOnSuccess) {
  Rig r;
  r.allocate();
  const Endpoint a = ep("198.51.100.9:1");
  r.targets = {a};
  turn_channel_bind(r.c, r.send, a, r.now);
  auto eff = r.answer(r.srv.success(r.srv.last()));
  EXPECT_EQ(eff.bound_peer, a);
  EXPECT_EQ(eff.bound_channel, 0x4000);
  const auto confirmed = *r.c.bindings.at(a).confirmed_at;
  const auto n = r.srv.count(TURN_CHANNEL_BIND);
  r.tick(240s);
  EXPECT_EQ(r.srv.count(TURN_CHANNEL_BIND), n);
  r.tick(1s);  // more than 240 s: refreshed
  EXPECT_EQ(r.srv.count(TURN_CHANNEL_BIND), n + 1);
  EXPECT_EQ(r.c.bindings.at(a).confirmed_at, confirmed);  // not before the server says so
  r.tick(1s);
  EXPECT_EQ(r.srv.count(TURN_CHANNEL_BIND), n + 1);
  r.tick(1s);  // the refresh got lost: again 2 s later
  EXPECT_EQ(r.srv.count(TURN_CHANNEL_BIND), n + 2);
  r.confirm_last_bind();
  EXPECT_EQ(r.c.bindings.at(a).confirmed_at, r.now);
  r.tick(2s);
  EXPECT_EQ(r.srv.count(TURN_CHANNEL_BIND), n + 2);
}

TEST(TurnClient, UnconfirmedBindingIsResentEveryTwoSeconds) {
  Rig r;
  r.allocate();
  const Endpoint a = ep("198.51.100.9:1");
  r.targets = {a};
  turn_channel_bind(r.c, r.send, a, r.now);
  const auto n = r.srv.count(TURN_CHANNEL_BIND);
  r.tick(1s);
  EXPECT_EQ(r.srv.count(TURN_CHANNEL_BIND), n);
  r.tick(1s);
  EXPECT_EQ(r.srv.count(TURN_CHANNEL_BIND), n + 1);
  EXPECT_EQ(channel_of(r.srv.last()), 0x4000);
  // A binding that is no target any more goes.
  r.targets.clear();
  r.tick(2s);
  EXPECT_TRUE(r.c.bindings.empty());
  EXPECT_EQ(r.srv.count(TURN_CHANNEL_BIND), n + 1);
}

// Fault: a returning address got a new number that the server still held for it (400).
TEST(TurnClient, ReturningAddressGetsItsRememberedChannel) {
  Rig r;
  r.allocate();
  const Endpoint a = ep("198.51.100.9:1"), b = ep("198.51.100.9:2"), c = ep("198.51.100.9:3");
  r.targets = {a};
  turn_channel_bind(r.c, r.send, a, r.now);
  r.confirm_last_bind();
  r.targets = {};
  r.tick();  // a's binding dropped
  ASSERT_TRUE(r.c.bindings.empty());
  r.targets = {b, a};
  turn_channel_bind(r.c, r.send, b, r.now);  // never a's remembered number
  EXPECT_NE(channel_of(r.srv.last()), 0x4000);
  const uint16_t b_channel = channel_of(r.srv.last());
  turn_channel_bind(r.c, r.send, a, r.now);
  EXPECT_EQ(channel_of(r.srv.last()), 0x4000);
  // 900 s after a's last ChannelBind its number is free again.
  r.targets = {};
  r.tick(900s);
  r.targets = {c};
  r.c.next_channel = 0x4000;
  turn_channel_bind(r.c, r.send, c, r.now);
  EXPECT_EQ(channel_of(r.srv.last()), 0x4000);
  EXPECT_NE(b_channel, 0x4000);
}

// Fault: one refused ChannelBind reset the allocation for every peer.
TEST(TurnClient, RefusedChannelBindDropsOnlyThatBinding) {
  Rig r;
  LogWatch log;
  r.allocate();
  const Endpoint denied = ep("198.51.100.2:4500"), ok = ep("198.51.100.9:1");
  r.targets = {denied, ok};
  turn_channel_bind(r.c, r.send, ok, r.now);
  r.confirm_last_bind();
  for (int round = 0; round < 3; ++round) {
    turn_channel_bind(r.c, r.send, denied, r.now);
    r.answer(r.srv.error(r.srv.last(), 403));
    r.tick();
  }
  EXPECT_EQ(log.count_containing("TURN: request 0x9 failed with 403"), 1u);
  EXPECT_EQ(log.count_containing("allocation lost"), 0u);
  EXPECT_EQ(r.c.relayed, RELAYED);
  EXPECT_FALSE(r.c.bindings.contains(denied));
  EXPECT_TRUE(r.c.bindings.at(ok).confirmed_at);
  turn_channel_bind(r.c, r.send, denied, r.now);
  r.answer(r.srv.error(r.srv.last(), 400));  // another code: logged once as well
  EXPECT_EQ(log.count_containing("TURN: request 0x9 failed with 400"), 1u);
  // 437 on a ChannelBind means the allocation is gone.
  turn_channel_bind(r.c, r.send, ok, r.now);
  r.answer(r.srv.error(r.srv.last(), 437));
  EXPECT_TRUE(log.has("TURN: relay allocation lost (request 0x9 failed with 437); allocating a new one"));
  EXPECT_FALSE(r.c.relayed);
}

// Fault: the granted LIFETIME was ignored.
TEST(TurnClient, RefreshComesAfterHalfTheGrantedLifetime) {
  Rig r;
  r.allocate(60);
  const auto n = r.srv.count(TURN_REFRESH);
  r.tick(30s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n);
  r.tick(1s);
  ASSERT_EQ(r.srv.count(TURN_REFRESH), n + 1);
  EXPECT_EQ(lifetime(r.srv.last()), 600u);
  r.answer(r.srv.success(r.srv.last(), {{TURN_ATTR_LIFETIME, turn_u32(40)}}));
  r.tick(20s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n + 1);
  r.tick(1s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n + 2);
  // A generous grant still refreshes every 300 s at most.
  r.answer(r.srv.success(r.srv.last(), {{TURN_ATTR_LIFETIME, turn_u32(3600)}}));
  r.tick(300s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n + 2);
  r.tick(1s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n + 3);
}

TEST(TurnClient, LifetimeOfOneSecondStillRefreshesEvery15s) {
  Rig r;
  r.allocate(1);
  const auto n = r.srv.count(TURN_REFRESH);
  for (int i = 0; i < 15; ++i) r.tick();
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n);
  r.tick();
  ASSERT_EQ(r.srv.count(TURN_REFRESH), n + 1);
  r.answer(r.srv.success(r.srv.last(), {{TURN_ATTR_LIFETIME, turn_u32(1)}}));
  for (int i = 0; i < 15; ++i) r.tick();
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n + 1);
}

// Fault: a lost Refresh was resent only a whole period later.
TEST(TurnClient, LostRefreshIsResentAfterFiveSecondsWhileItsTransactionLives) {
  Rig r;
  r.allocate();
  r.tick(301s);
  const auto n = r.srv.count(TURN_REFRESH);
  r.tick(4s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n);
  r.tick(1s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), n + 1);
  EXPECT_TRUE(r.srv.authentic(r.srv.got.back()));
  for (int i = 0; i < 30; ++i) r.tick(1s);  // resends end with the first send's 30 s
  const auto later = r.srv.count(TURN_REFRESH);
  EXPECT_LE(later, n + 5);
  r.tick(10s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), later);
  // An answered refresh is not resent.
  r.tick(300s);
  const auto m = r.srv.count(TURN_REFRESH);
  r.answer(r.srv.success(r.srv.last()));
  r.tick(6s);
  EXPECT_EQ(r.srv.count(TURN_REFRESH), m);
}

TEST(TurnClient, QuietAllocationKeepsItsNatPathOpen) {
  Rig r;
  r.allocate();
  const std::size_t sent = r.srv.got.size();
  for (int i = 0; i < 14; ++i) r.tick();
  EXPECT_EQ(r.srv.got.size(), sent);  // 14 s quiet: nothing yet
  r.tick();
  ASSERT_EQ(r.srv.got.size(), sent + 1);
  EXPECT_EQ(r.srv.last().type, STUN_BINDING_INDICATION);
  // A request counts as traffic: the next keepalive is 15 s after it.
  r.tick(5000ms);
  turn_channel_bind(r.c, r.send, ep("198.51.100.9:49170"), r.now);
  r.targets = {ep("198.51.100.9:49170")};
  r.confirm_last_bind();
  const std::size_t after_bind = r.srv.got.size();
  for (int i = 0; i < 14; ++i) r.tick();
  EXPECT_EQ(r.srv.got.size(), after_bind);
  r.tick();
  EXPECT_EQ(r.srv.last().type, STUN_BINDING_INDICATION);
}

TEST(TurnClient, RequestsAreRetransmittedOnTheirRto) {
  Rig r;
  r.tick();
  r.answer(r.srv.error(r.srv.last(), 401, true));
  const Bytes first = r.srv.got.back();  // the authenticated Allocate
  const EngineInstant sent = r.now;
  // Sends at 0, 0.5, 1.5 and 3.5 s: the same bytes, so the same transaction id.
  std::vector<int> at_ms;
  for (int ms = 50; ms <= 4950; ms += 50) {
    const std::size_t before = r.srv.got.size();
    turn_retransmit(r.c, r.send, sent + std::chrono::milliseconds(ms));
    if (r.srv.got.size() > before) {
      at_ms.push_back(ms);
      EXPECT_EQ(r.srv.got.back(), first);
    }
  }
  EXPECT_EQ(at_ms, (std::vector<int>{500, 1500, 3500}));
  // The Allocate rhythm then sends a new one in its place; the old one goes quiet.
  r.tick(5100ms);
  EXPECT_NE(r.srv.got.back(), first);
  EXPECT_EQ(r.srv.last().type, TURN_ALLOCATE);
  const Bytes second = r.srv.got.back();
  const std::size_t n = r.srv.got.size();
  turn_retransmit(r.c, r.send, r.now + 500ms);
  ASSERT_EQ(r.srv.got.size(), n + 1);
  EXPECT_EQ(r.srv.got.back(), second);
}

TEST(TurnClient, LostAllocateSuccessIsAnsweredThroughTheRetransmission) {
  Rig r;
  r.tick();
  r.answer(r.srv.error(r.srv.last(), 401, true));
  const StunMessage request = r.srv.last();
  // The server allocated and its success was lost; it answers the retransmission the same.
  turn_retransmit(r.c, r.send, r.now + 500ms);
  ASSERT_EQ(r.srv.last().txid, request.txid);
  r.now += 600ms;
  r.answer(r.srv.allocated(r.srv.last()));
  EXPECT_EQ(r.c.relayed, RELAYED);
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), 3u);  // plain, authenticated, its retransmission
  EXPECT_EQ(r.srv.count(TURN_REFRESH), 0u);   // no 437 and release on the way
  for (int i = 0; i < 40; ++i) {
    r.tick(250ms);
    turn_retransmit(r.c, r.send, r.now);
  }
  EXPECT_EQ(r.srv.count(TURN_ALLOCATE), 3u);
}

TEST(TurnClient, ReleaseAnsweredWithAStaleNonceIsSentOnceMore) {
  Rig r;
  r.allocate();
  turn_release(r.c, r.send, r.now);
  EXPECT_TRUE(turn_release_pending(r.c));
  r.srv.nonce = text("fresh");
  r.answer(r.srv.error(r.srv.last(), 438, true));
  EXPECT_EQ(r.srv.last().type, TURN_REFRESH);
  EXPECT_EQ(lifetime(r.srv.last()), 0u);
  EXPECT_TRUE(r.srv.authentic(r.srv.got.back()));  // under the new nonce
  EXPECT_TRUE(turn_release_pending(r.c));
  r.answer(r.srv.success(r.srv.last()));
  EXPECT_FALSE(turn_release_pending(r.c));
  // A request is sent anew under a fresh nonce twice at most (so a 401 for the realm and then a
  // 438 still get through): three releases in all, then a 438 ends it.
  turn_reset(r.c);
  r.allocate();
  const auto before = r.srv.count(TURN_REFRESH);
  turn_release(r.c, r.send, r.now);
  ASSERT_EQ(r.srv.count(TURN_REFRESH), before + 1);
  for (std::size_t more : {1u, 1u, 0u}) {
    const auto n = r.srv.count(TURN_REFRESH);
    r.answer(r.srv.error(r.srv.last(), 438, true));
    EXPECT_EQ(r.srv.count(TURN_REFRESH), n + more);
  }
  EXPECT_FALSE(turn_release_pending(r.c));
}

TEST(TurnClient, AddressesThatCannotBeOursAreNotTaken) {
  struct Case {
    const char* server;
    const char* relayed;
    const char* mapped;
    bool relay_taken;
    bool mapped_taken;
  };
  for (const Case& c : std::vector<Case>{
           {"203.0.113.1:3478", "203.0.113.1:49160", "198.51.100.7:40001", true, true},
           {"203.0.113.1:3478", "203.0.113.1:0", "198.51.100.7:0", false, false},
           {"203.0.113.1:3478", "10.0.0.1:49160", "192.168.1.2:40001", false, false},
           {"203.0.113.1:3478", "127.0.0.1:49160", "169.254.0.1:40001", false, false},
           {"203.0.113.1:3478", "172.16.0.1:49160", "100.64.1.1:40001", false, false},
           {"203.0.113.1:3478", "0.0.0.0:49160", "198.51.100.7:40001", false, true},
           // A server of our own LAN relays on that LAN and sees us there.
           {"192.168.77.254:3478", "192.168.77.254:49160", "192.168.77.5:4500", true, true},
           {"100.64.0.1:3478", "100.64.0.1:49160", "10.1.2.3:4500", true, true},
           {"192.168.77.254:3478", "127.0.0.1:49160", "224.0.0.1:4500", false, false},
           {"192.168.77.254:3478", "192.168.77.254:0", "0.0.0.0:4500", false, false},
       }) {
    Rig r;
    r.srv.at = ep(c.server);
    r.c.server = r.srv.at;
    LogWatch log;
    r.tick();
    r.answer(r.srv.error(r.srv.last(), 401, true));
    auto x = stun_xor_address_value(ep(c.relayed));
    auto m = stun_xor_address_value(ep(c.mapped));
    r.answer(r.srv.success(r.srv.last(), {{TURN_ATTR_XOR_RELAYED_ADDRESS, Bytes(x.begin(), x.end())},
                                          {STUN_ATTR_XOR_MAPPED_ADDRESS, Bytes(m.begin(), m.end())}}));
    EXPECT_EQ(r.c.relayed.has_value(), c.relay_taken) << c.relayed;
    EXPECT_EQ(r.c.mapped.has_value(), c.mapped_taken) << c.mapped;
    // "relay allocated" only with the address; a dropped one is named as such.
    EXPECT_EQ(log.has(strf("TURN: relay allocated {}", c.relayed)), c.relay_taken) << c.relayed;
    EXPECT_EQ(log.count_containing("TURN: relay allocated"), c.relay_taken ? 1u : 0u) << c.relayed;
    EXPECT_EQ(log.has(strf("TURN server {} answered with {}, which cannot be ours; ignored", c.server, c.relayed)),
              !c.relay_taken)
        << c.relayed;
    EXPECT_EQ(log.has(strf("TURN server {} answered with {}, which cannot be ours; ignored", c.server, c.mapped)),
              !c.mapped_taken)
        << c.mapped;
  }
}

TEST(TurnClient, ResetKeepsCredentialsAndReleaseGivesBackTheAllocation) {
  Rig r;
  r.allocate();
  r.c.next_channel = 0x4100;
  turn_reset(r.c);
  EXPECT_FALSE(r.c.relayed || r.c.mapped || r.c.allocated_at || r.c.allocate_at);
  EXPECT_EQ(r.c.realm, text("test.example"));
  EXPECT_EQ(r.c.key.size(), 16u);
  EXPECT_EQ(r.c.next_channel, 0x4100);
  const auto n = r.srv.got.size();
  turn_release(r.c, r.send, r.now);  // nothing held
  EXPECT_EQ(r.srv.got.size(), n);
  r.allocate();
  turn_release(r.c, r.send, r.now);
  EXPECT_EQ(r.srv.last().type, TURN_REFRESH);
  EXPECT_EQ(lifetime(r.srv.last()), 0u);
  EXPECT_TRUE(r.srv.authentic(r.srv.got.back()));
}

TEST(TurnClient, NoServerBuildsAndRecordsButSendsNothing) {
  TurnClient c = make_turn_client("u", "p", std::nullopt);
  std::size_t sends = 0;
  TurnSender s = [&](std::span<const uint8_t>, const Endpoint&) { ++sends; };
  turn_maintain(c, s, {}, EngineInstant{} + 10s);
  EXPECT_EQ(sends, 0u);
  EXPECT_EQ(c.transactions.size(), 1u);
}

TEST(TurnClient, AllocateWithoutIpv4RelayIsNoRelay) {
  Rig r;
  LogWatch log;
  r.tick();
  r.answer(r.srv.success(r.srv.last()));
  EXPECT_EQ(log.count_containing("TURN: relay allocated"), 0u);
  EXPECT_TRUE(log.has("TURN: the server allocated no IPv4 relay address; no relay"));
  EXPECT_FALSE(r.c.relayed);
  EXPECT_TRUE(r.c.allocated_at);
}

}  // namespace
}  // namespace tovmira
