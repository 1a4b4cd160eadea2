#include "engine/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/derive.hpp"
#include "engine/packet_threads.hpp"
#include "engine/peers_listing.hpp"
#include "fakes/channel_tap.hpp"
#include "fakes/log_watch.hpp"
#include "foundations/encoding.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {
namespace {

constexpr DeviceId OWN_DEV{0x20, 0, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd};
constexpr DeviceId PEER_DEV{0x10, 0, 0, 2, 1, 2, 3, 4};
constexpr uint64_t UNIX_NOW = 1'700'000'000;

SessionId sid_of(uint8_t fill) {
  SessionId s{};
  s.fill(fill);
  return s;
}

Endpoint ep(const char* text) { return *parse_endpoint(text); }

using testing::LogWatch;

PresenceInput peer_input(const DeviceId& dev = PEER_DEV, SessionId sid = sid_of(0x11)) {
  PresenceInput in;
  in.device_id = dev;
  in.session_id = sid;
  in.name = "alpha";
  in.virtual_ip = Ipv4{0x0A4D0102};
  in.version = "0.1.30";
  in.os = "linux/x86_64";
  in.unix_time_s = UNIX_NOW;
  in.local_endpoint = ep("192.168.1.5:4000");
  in.public_addr = ep("203.0.113.7:5000");
  return in;
}

struct Harness {
  Key32 nk = derive_network_key("secret", "topic");
  std::string base = *derive_base_topic("topic", "secret");
  PresenceSelf self{nk, OWN_DEV, sid_of(0x99), peer_id_of(OWN_DEV), "0.1.30"};
  EngineShared shared{UdpSocket{}, Key32{}, peer_id_of(OWN_DEV), std::nullopt,
                      make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY), std::make_shared<std::atomic<bool>>(false)};
  SharedStatus status;
  VirtualAddress addr{Ipv4{0x0A4D0909}, 0, false, Ipv4{0x0A4D0000}, 16};
  bool dirty = false;
  std::optional<EngineInstant> echo;
  std::optional<int32_t> own_step;
  uint64_t now_ms = 10'000;
  uint64_t unix_now = UNIX_NOW;
  PresenceHooks hooks;
  std::vector<uint32_t> probed;
  std::vector<std::pair<Ipv4, uint8_t>> moves;
  std::vector<Endpoint> binds;
  std::expected<void, std::string> move_result;
  PresenceMemory memory;

  Harness() {
    hooks.send_probes = [this](const std::shared_ptr<Peer>& p) { probed.push_back(p->peer_id); };
    hooks.set_address = [this](Ipv4 ip, uint8_t prefix) {
      moves.emplace_back(ip, prefix);
      return move_result;
    };
    hooks.turn_channel_bind = [this](const Endpoint& e) { binds.push_back(e); };
    status.status.ip = addr.ip;
  }
  PresenceContext context() {
    return PresenceContext{self, shared, status, addr, dirty, echo, own_step, now_ms, unix_now, hooks, memory};
  }
  void deliver_raw(const std::string& topic, ByteView payload) {
    PresenceContext ctx = context();
    handle_presence(ctx, topic, payload);
  }
  void housekeeping() {
    PresenceContext ctx = context();
    presence_housekeeping(ctx);
  }
  void deliver_text(const DeviceId& dev, const std::string& text) {
    Bytes sealed = seal_presence(nk, text);
    deliver_raw(presence_topic(base, dev), sealed);
  }
  void deliver(const PresenceInput& in) { deliver_text(in.device_id, build_presence_text(in)); }
  std::shared_ptr<Peer> peer(const DeviceId& dev = PEER_DEV) { return find_peer(shared, peer_id_of(dev)); }
};

TEST(PresenceText, EveryLineInOrder) {
  PresenceInput in = peer_input();
  in.name = "two\nlines";
  in.turn_mapped = ep("198.51.100.1:6000");
  in.relayed = ep("198.51.100.1:49152");
  in.nat_step = -2;
  in.open_addr = ep("203.0.113.7:4000");
  in.voice_port = 64738;
  in.endpoint_tags = "00000001:e3b0c442";
  in.spray = {{0x0a0b0c0d, 40000, 50001, 50025, 15999}, {2, 1, 2, 3, 120000}};
  in.ignored = {{0x10, 3, "not authentic", 0}, {0x11, 1, "old", 119999}, {0x12, 1, "too old", 120000}};
  in.permissions = {{0x10, "ok"}, {0x13, "no relay"}};
  EXPECT_EQ(build_presence_text(in),
            "v=1\nid=1000000201020304\nsid=11111111111111111111111111111111\nname=two lines\nip=10.77.1.2\n"
            "ver=0.1.30\nos=linux/x86_64\nt=1700000000\nc=192.168.1.5:4000\nc=203.0.113.7:5000\n"
            "c=198.51.100.1:6000\nr=198.51.100.1:49152\nn=-2\ne=1\no=203.0.113.7:4000\nm=64738\n"
            "k=00000001:e3b0c442\ns=0a0b0c0d:40000:50001-50025:15\nx=00000010:3 ignored (not authentic)\n"
            "x=00000011:1 ignored (old)\nw=00000010:ok\nw=00000013:no relay\n");
}

TEST(PresenceText, MinimalHasOnlyTheAlwaysLines) {
  PresenceInput in;
  in.name = "d";
  EXPECT_EQ(build_presence_text(in),
            "v=1\nid=0000000000000000\nsid=00000000000000000000000000000000\nname=d\nip=0.0.0.0\nver=\nos=\nt=0\n");
}

TEST(PresenceText, SealedRoundTrip) {
  Key32 nk = derive_network_key("a", "b");
  PresenceInput in = peer_input();
  in.relayed = ep("198.51.100.1:49152");
  in.nat_step = 16;
  in.open_addr = ep("203.0.113.7:4000");
  in.voice_port = 1234;
  in.spray = {{0x20000001, 40000, 50001, 50025, 2500}};
  in.permissions = {{0x20000001, "waiting"}};
  in.ignored = {{0x20000001, 2, "not authentic", 10}};
  Bytes sealed = seal_presence(nk, build_presence_text(in));
  EXPECT_FALSE(open_presence(derive_network_key("a", "c"), sealed, 0x20000001));
  auto p = open_presence(nk, sealed, 0x20000001);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "1000000201020304");
  EXPECT_EQ(p->sid, std::string(32, '1'));
  EXPECT_EQ(p->t, UNIX_NOW);
  EXPECT_EQ(p->protocol, 1u);
  const PeerInfo& i = p->info;
  EXPECT_EQ(i.name, "alpha");
  EXPECT_EQ(i.virtual_ip, Ipv4{0x0A4D0102});
  EXPECT_EQ(i.candidates, (std::vector<Endpoint>{ep("192.168.1.5:4000"), ep("203.0.113.7:5000")}));
  EXPECT_EQ(i.relay, ep("198.51.100.1:49152"));
  EXPECT_EQ(i.nat_step, 16);
  EXPECT_TRUE(i.sends_pred);
  EXPECT_EQ(i.open_addresses, std::vector<Endpoint>{ep("203.0.113.7:4000")});
  EXPECT_EQ(i.voice_port, 1234);
  EXPECT_EQ(i.version, "0.1.30");
  EXPECT_EQ(i.os, "linux/x86_64");
  EXPECT_EQ(i.spray_report, "40000:50001-50025");
  EXPECT_EQ(i.spray_report_age_s, 2u);
  EXPECT_EQ(i.relay_report, "waiting");
  EXPECT_EQ(i.ignored_report, "2 ignored (not authentic)");
  // The same text seen by another device carries no reports for it.
  auto other = open_presence(nk, sealed, 0x30000001);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->info.spray_report, "");
  EXPECT_EQ(other->info.relay_report, "");
}

struct FieldCase {
  const char* text;
  std::optional<int32_t> nat_step;
  uint16_t voice_port;
  uint64_t t;
  const char* name;
};

TEST(PresenceParse, FieldTable) {
  const FieldCase cases[] = {
      {"n=0\n", std::nullopt, 0, 0, "device"},
      {"n=17\n", std::nullopt, 0, 0, "device"},
      {"n=-17\n", std::nullopt, 0, 0, "device"},
      {"n=-16\n", -16, 0, 0, "device"},
      {"n=+3\n", 3, 0, 0, "device"},
      {"n=4294967297\n", std::nullopt, 0, 0, "device"},  // 2^32 + 1 must not wrap to 1
      {"n=18446744073709551617\n", std::nullopt, 0, 0, "device"},
      {"n=1x\n", std::nullopt, 0, 0, "device"},
      {"m=+64738\n", std::nullopt, 64738, 0, "device"},
      {"m=65536\n", std::nullopt, 0, 0, "device"},
      {"m=-1\n", std::nullopt, 0, 0, "device"},
      {"t=+12\n", std::nullopt, 0, 12, "device"},
      {"t=18446744073709551615\n", std::nullopt, 0, UINT64_MAX, "device"},
      {"t=18446744073709551616\n", std::nullopt, 0, 0, "device"},
      {"t=-5\n", std::nullopt, 0, 0, "device"},
      {"name=\n", std::nullopt, 0, 0, "device"},
      {"name=!!!\n", std::nullopt, 0, 0, "device"},
      {"name=  my   pc  \n", std::nullopt, 0, 0, "my pc"},
  };
  for (const auto& c : cases) {
    auto p = parse_presence_text(c.text, 1);
    EXPECT_EQ(p.info.nat_step, c.nat_step) << c.text;
    EXPECT_EQ(p.info.voice_port, c.voice_port) << c.text;
    EXPECT_EQ(p.t, c.t) << c.text;
    EXPECT_EQ(p.info.name, c.name) << c.text;
  }
}

TEST(PresenceParse, RepeatedLines) {
  std::string text =
      "c=10.0.0.1:1\nc=10.0.0.1:1\r\nc=bad\nc=10.0.0.2:70000\nc= 10.0.0.3:3\nc=8.8.8.8:53\n"
      "o=10.0.0.1:1\no=100.64.0.1:5\no=0.0.0.0:5\no=9.9.9.9:9\no=9.9.9.9:9\n"
      "s=00000001:40000:5-9:7\ns=00000001:41000:6-10:x\ns=00000002:1:2-3:4\ns=00000001nocolon\n"
      "w=00000001:ok\nw=00000001:none\nx=00000001:1 ignored (a)\nx=00000002:9 ignored (b)\n"
      "e=1 \nip=10.77.0.300\nr=1.2.3.4\n";
  auto p = parse_presence_text(text, 1);
  EXPECT_EQ(p.info.candidates, (std::vector<Endpoint>{ep("10.0.0.1:1"), ep("8.8.8.8:53")}));
  EXPECT_EQ(p.info.open_addresses, std::vector<Endpoint>{ep("9.9.9.9:9")});
  EXPECT_EQ(p.info.spray_report, "41000:6-10");
  EXPECT_EQ(p.info.spray_report_age_s, 0u);
  EXPECT_EQ(p.info.relay_report, "none");
  EXPECT_EQ(p.info.ignored_report, "1 ignored (a)");
  EXPECT_TRUE(p.info.sends_pred);  // parse_ini trims the value
  EXPECT_FALSE(p.info.virtual_ip);
  EXPECT_FALSE(p.info.relay);
  EXPECT_EQ(parse_presence_text("e=true\n", 1).info.sends_pred, false);
}

TEST(PresenceParse, EndpointTags) {
  auto tags = parse_endpoint_tags("0000000A:abcd1234,+ff:x:y,nocolon,:z,zz:1,100000000:big,ffffffff:");
  std::vector<std::pair<uint32_t, std::string>> want{{10, "abcd1234"}, {255, "x:y"}, {0xffffffff, ""}};
  EXPECT_EQ(tags, want);
  EXPECT_TRUE(parse_endpoint_tags("").empty());
}

TEST(PresenceParse, Utf8Lossy) {
  auto u = [](std::initializer_list<uint8_t> b) { return utf8_lossy(Bytes(b)); };
  EXPECT_EQ(u({'a', 0xC3, 0xA9}), "a\xC3\xA9");
  EXPECT_EQ(u({0xFF, 'a'}), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(u({0xE2, 0x82, 'a'}), "\xEF\xBF\xBD" "a");         // truncated sequence: one replacement
  EXPECT_EQ(u({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(u({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80");
  EXPECT_EQ(u({0xF0, 0x9F}), "\xEF\xBF\xBD");
}

TEST(PresenceFingerprint, SortedPublicEndpoints) {
  EXPECT_EQ(endpoint_fingerprint({}), "e3b0c442");
  EXPECT_EQ(endpoint_fingerprint({ep("192.168.0.1:5")}), "e3b0c442");
  EXPECT_EQ(endpoint_fingerprint({ep("8.8.8.8:53"), ep("10.1.1.1:1"), ep("1.2.3.4:5"), ep("8.8.8.8:53")}),
            "77f4e377");
}

TEST(HandlePresence, OneCandidateIsNotPlural) {
  Harness h;
  LogWatch log;
  PresenceInput in = peer_input();
  in.public_addr.reset();
  h.deliver(in);
  EXPECT_TRUE(log.has("peer joined: alpha 10.77.1.2 (1 candidate)"));
}

TEST(HandlePresence, Join) {
  Harness h;
  LogWatch log;
  h.deliver(peer_input());
  auto p = h.peer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->device_id, PEER_DEV);
  EXPECT_EQ(p->session_id, sid_of(0x11));
  EXPECT_EQ(p->key, derive_packet_key(h.nk, PEER_DEV, sid_of(0x11)));
  EXPECT_EQ(p->last_presence_ms.load(), 10'000u);
  EXPECT_EQ(p->presence_time, UNIX_NOW);
  EXPECT_EQ(peer_info_clone(*p).name, "alpha");
  EXPECT_TRUE(log.has("peer joined: alpha 10.77.1.2 (2 candidates)"));
  EXPECT_EQ(log.count_containing("runs version"), 0u);
  EXPECT_EQ(h.probed, std::vector<uint32_t>{peer_id_of(PEER_DEV)});
}

TEST(HandlePresence, JoinLogsRelayVoiceAndVersions) {
  Harness h;
  LogWatch log;
  PresenceInput in = peer_input();
  in.relayed = ep("198.51.100.1:49152");
  in.voice_port = 64738;
  in.version = "0.2.0";
  h.deliver(in);
  EXPECT_TRUE(log.has("peer joined: alpha 10.77.1.2 (2 candidates, relay)"));
  EXPECT_TRUE(log.has("peer alpha: voice server (Mumble) on port 64738"));
  EXPECT_TRUE(log.has("peer alpha runs version 0.2.0 (we run 0.1.30)"));

  PresenceInput newer = peer_input(DeviceId{0x30, 1}, sid_of(1));
  newer.name = "beta";
  std::string text = build_presence_text(newer);
  text.replace(0, 4, "v=2\n");
  h.deliver_text(newer.device_id, text);
  EXPECT_TRUE(log.has("warning: peer beta speaks protocol v2 (version 0.1.30), we speak v1 (version 0.1.30): "
                      "update this device; the connection may not work"));
  PresenceInput older = peer_input(DeviceId{0x31, 1}, sid_of(1));
  older.name = "gamma";
  text = build_presence_text(older);
  text.erase(0, 4);
  h.deliver_text(older.device_id, text);
  EXPECT_TRUE(log.has("warning: peer gamma speaks protocol v0 (version 0.1.30), we speak v1 (version 0.1.30): "
                      "update gamma; the connection may not work"));
}

TEST(HandlePresence, UpdateSameSession) {
  Harness h;
  h.own_step = 1;
  PresenceInput in = peer_input();
  in.relayed = ep("198.51.100.1:49152");
  h.deliver(in);
  auto p = h.peer();
  ASSERT_TRUE(p);
  {
    std::lock_guard l(p->punch_mu);
    p->punch.active = true;
    p->punch.attempts = 3;
  }
  {
    std::lock_guard l(p->link_mu);
    p->link.relay_channel = 0x4001;
  }
  LogWatch log;
  // Same candidates, step and relay: the round and the channel stay.
  in.voice_port = 64738;
  in.unix_time_s += 60;
  h.now_ms = 20'000;
  h.deliver(in);
  EXPECT_EQ(h.peer(), p);
  EXPECT_TRUE(log.has("peer alpha: voice server (Mumble) on port 64738"));
  EXPECT_EQ(log.count_containing("peer joined"), 0u);
  EXPECT_EQ(p->last_presence_ms.load(), 20'000u);
  EXPECT_TRUE(p->punch.active);
  EXPECT_EQ(p->link.relay_channel, 0x4001);
  // Only the order of c= changes: the round restarts; a new relay drops the channel.
  std::swap(in.local_endpoint, in.public_addr);
  in.relayed = ep("198.51.100.2:49152");
  in.voice_port = 0;
  in.spray = {{peer_id_of(OWN_DEV), 40000, 50001, 50025, 1000}};
  in.permissions = {{peer_id_of(OWN_DEV), "waiting"}};
  in.ignored = {{peer_id_of(OWN_DEV), 2, "not authentic", 1}};
  h.deliver(in);
  EXPECT_FALSE(p->punch.active);
  EXPECT_EQ(p->punch.attempts, 0u);
  EXPECT_FALSE(p->link.relay_channel);
  EXPECT_EQ(peer_info_clone(*p).relay, ep("198.51.100.2:49152"));
  EXPECT_TRUE(log.has("peer alpha: voice server stopped"));
  EXPECT_TRUE(log.has("peer alpha: its relay's permission for our probes: waiting"));
  EXPECT_TRUE(log.has("peer alpha: it saw our probe from port 40000 and tried our ports 50001..50025"));
  EXPECT_TRUE(log.has("peer alpha: it got our probe but 2 ignored (not authentic)"));
  // Unchanged reports are not logged again.
  h.deliver(in);
  EXPECT_EQ(log.count_containing("its relay's permission"), 1u);
}

TEST(HandlePresence, ReportsNotLoggedWithoutOwnStep) {
  Harness h;
  PresenceInput in = peer_input();
  h.deliver(in);
  LogWatch log;
  in.permissions = {{peer_id_of(OWN_DEV), "waiting"}};
  h.deliver(in);
  EXPECT_EQ(log.count_containing("permission"), 0u);
  EXPECT_EQ(peer_info_clone(*h.peer()).relay_report, "waiting");
}

TEST(HandlePresence, NewSessionReplaces) {
  Harness h;
  h.deliver(peer_input());
  auto old = h.peer();
  LogWatch log;
  PresenceInput in = peer_input(PEER_DEV, sid_of(0x22));
  in.unix_time_s += 5;
  h.deliver(in);
  auto now = h.peer();
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_EQ(now->key, derive_packet_key(h.nk, PEER_DEV, sid_of(0x22)));
  EXPECT_TRUE(log.has("peer joined: alpha 10.77.1.2 (2 candidates)"));
}

TEST(HandlePresence, ReplayedOlderSessionIgnored) {
  Harness h;
  PresenceInput old_run = peer_input(PEER_DEV, sid_of(0x01));
  old_run.unix_time_s = UNIX_NOW - 600;
  PresenceInput live = peer_input(PEER_DEV, sid_of(0x02));
  h.deliver(live);
  auto p = h.peer();
  h.probed.clear();
  h.now_ms = 50'000;
  p->last_rx_ms = 45'000;  // the live session is heard
  h.deliver(old_run);
  h.housekeeping();
  EXPECT_EQ(h.peer(), p);
  EXPECT_EQ(h.peer()->session_id, sid_of(0x02));
  EXPECT_EQ(p->last_presence_ms.load(), 10'000u);
  EXPECT_TRUE(h.probed.empty());
}

TEST(HandlePresence, RestartWithALaggingClockIsReachableWithinFifteenSeconds) {
  Harness h;
  PresenceInput ahead = peer_input(PEER_DEV, sid_of(0x01));
  ahead.unix_time_s = UNIX_NOW + 600;  // that run's clock was ten minutes ahead
  h.deliver(ahead);
  auto old = h.peer();
  old->last_rx_ms = 11'000;  // its packets until the restart
  const uint64_t restart = 12'000;
  h.now_ms = restart;
  h.deliver(peer_input(PEER_DEV, sid_of(0x02)));  // the new run, with a correct clock
  EXPECT_EQ(h.peer(), old);
  uint64_t reached = 0;
  for (h.now_ms = restart; h.now_ms <= restart + 15'000 && !reached; h.now_ms += 1000) {
    h.housekeeping();  // once a tick
    if (h.peer()->session_id == sid_of(0x02)) reached = h.now_ms;
  }
  ASSERT_NE(reached, 0u) << "the new session was never taken";
  EXPECT_EQ(reached, 21'000u);  // ten seconds after the old session was last heard
  EXPECT_EQ(h.peer()->key, derive_packet_key(h.nk, PEER_DEV, sid_of(0x02)));
  // The old run's presence, though its t= is newer, never comes back.
  auto now = h.peer();
  h.now_ms = 60'000;
  h.deliver(ahead);
  EXPECT_EQ(h.peer(), now);
  // A newer t= takes over at once, even while the stored session is heard.
  now->last_rx_ms = 59'000;
  PresenceInput later = peer_input(PEER_DEV, sid_of(0x03));
  later.unix_time_s = UNIX_NOW + 5;
  h.deliver(later);
  EXPECT_EQ(h.peer()->session_id, sid_of(0x03));
}

// Frames sealed by PEER_DEV's session `sid`, each seq once.
std::vector<std::vector<uint8_t>> captured_frames(const Key32& nk, const SessionId& sid, int n) {
  std::atomic<uint64_t> seq{0};
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < n; ++i) {
    std::vector<uint8_t> frame(60, uint8_t(i));
    frame[0] = 0x02;
    frame[6] = 0x02;
    std::vector<uint8_t> buf(frame.size() + SEAL_OVERHEAD);
    std::copy(frame.begin(), frame.end(), buf.begin() + PAYLOAD_OFFSET);
    std::size_t len = seal_packet_with(derive_packet_key(nk, PEER_DEV, sid), peer_id_of(PEER_DEV), seq,
                                       PacketType::Frame, buf, frame.size());
    out.emplace_back(buf.begin() + PACKET_RESERVE, buf.begin() + std::ptrdiff_t(len));
  }
  return out;
}

TEST(HandlePresence, AnEmptyMessageAndTheReplayedPresenceDoNotReopenTheReplayWindow) {
  Harness h;
  Bytes presence = seal_presence(h.nk, build_presence_text(peer_input()));
  const std::string topic = presence_topic(h.base, PEER_DEV);
  h.deliver_raw(topic, presence);
  fakes::CountingWriter tap;
  const Endpoint from = ep("192.168.1.5:4000");
  auto frames = captured_frames(h.nk, sid_of(0x11), 20);
  for (auto f : frames) handle_peer_packet(h.shared, tap, f, from, false, 0);
  EXPECT_EQ(tap.count, 20);
  LogWatch log;
  // Anybody can publish the empty message; the session then comes back with a newer presence,
  // and a saved copy of the old one changes nothing.
  for (int round = 1; round <= 5; ++round) {
    h.now_ms += LEAVING_SILENCE_MS + 1000;
    h.deliver_raw(topic, {});
    EXPECT_FALSE(h.peer());
    h.deliver_raw(topic, presence);
    EXPECT_FALSE(h.peer());
    PresenceInput newer = peer_input();
    newer.unix_time_s = UNIX_NOW + uint64_t(round);
    h.deliver(newer);
    ASSERT_TRUE(h.peer());
    for (auto f : frames) handle_peer_packet(h.shared, tap, f, from, false, 0);
  }
  EXPECT_EQ(tap.count, 20);
  EXPECT_EQ(log.count_containing("peer left: alpha"), 1u);  // once a minute
  EXPECT_EQ(log.count_containing("peer joined: alpha"), 1u);
  // Its next packets still go through.
  auto more = captured_frames(h.nk, sid_of(0x11), 21);
  handle_peer_packet(h.shared, tap, more.back(), from, false, 0);
  EXPECT_EQ(tap.count, 21);
  // A time-out keeps the window too.
  h.now_ms += PEER_TIMEOUT_MS + 1;
  EXPECT_TRUE(expire_silent_peer(h.shared, h.peer(), h.now_ms, &h.memory));
  PresenceInput later = peer_input();
  later.unix_time_s = UNIX_NOW + 100;
  h.deliver(later);
  ASSERT_TRUE(h.peer());
  for (auto f : more) handle_peer_packet(h.shared, tap, f, from, false, 0);
  EXPECT_EQ(tap.count, 21);
}

// A session that left or timed out, and a saved presence of it published again.
TEST(HandlePresence, ARetiredSessionComesBackOnlyWithANewerPresence) {
  struct Case {
    const char* what;
    bool timed_out;  // else it left by an empty message
    int64_t t_after;  // the presence's t= against the last one it announced
    bool back;
  };
  const Case cases[] = {
      {"left, the same presence replayed", false, 0, false},
      {"left, an older one replayed", false, -30, false},
      {"left, a newer one", false, 1, true},
      {"timed out, the same presence replayed", true, 0, false},
      {"timed out, a newer one", true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    PresenceInput first = peer_input();
    first.unix_time_s = UNIX_NOW - 60;
    h.deliver(first);
    h.deliver(peer_input());  // its latest, t = UNIX_NOW
    h.now_ms += LEAVING_SILENCE_MS + 1;
    if (c.timed_out) {
      h.now_ms += PEER_TIMEOUT_MS;
      ASSERT_TRUE(expire_silent_peer(h.shared, h.peer(), h.now_ms, &h.memory));
    } else {
      h.deliver_raw(presence_topic(h.base, PEER_DEV), {});
    }
    ASSERT_FALSE(h.peer());
    PresenceInput again = peer_input();
    again.unix_time_s = uint64_t(int64_t(UNIX_NOW) + c.t_after);
    h.deliver(again);
    EXPECT_EQ(static_cast<bool>(h.peer()), c.back);
  }
}

// A session that was away longer than a presence lives comes back with a newer one: its
// packets from before stay refused.
TEST(HandlePresence, ASessionAwayLongerThanAPresenceLivesKeepsItsReplayWindow) {
  Harness h;
  const std::string topic = presence_topic(h.base, PEER_DEV);
  h.deliver(peer_input());
  fakes::CountingWriter tap;
  const Endpoint from = ep("192.168.1.5:4000");
  auto frames = captured_frames(h.nk, sid_of(0x11), 5);
  for (auto f : frames) handle_peer_packet(h.shared, tap, f, from, false, 0);
  ASSERT_EQ(tap.count, 5);
  h.now_ms += PEER_TIMEOUT_MS + 1;
  ASSERT_TRUE(expire_silent_peer(h.shared, h.peer(), h.now_ms, &h.memory));
  h.unix_now = UNIX_NOW + 20 * 60;  // twenty minutes away, housekeeping each tick
  h.housekeeping();
  PresenceInput back = peer_input();
  back.unix_time_s = h.unix_now;
  h.deliver(back);
  ASSERT_TRUE(h.peer());
  for (auto f : frames) handle_peer_packet(h.shared, tap, f, from, false, 0);
  EXPECT_EQ(tap.count, 5);
}

TEST(HandlePresence, OurOwnTopicEmptiedMakesUsPublishAgain) {
  Harness h;
  LogWatch log;
  const std::string own = presence_topic(h.base, OWN_DEV);
  for (int i = 0; i < 30; ++i) {
    h.dirty = false;
    h.deliver_raw(own, {});
    EXPECT_TRUE(h.dirty);
    h.now_ms += 2000;
  }
  EXPECT_EQ(log.count_containing("our presence was emptied on the broker; publishing it again"), 1u);
  h.deliver_raw(own, {});
  EXPECT_EQ(log.count_containing("our presence was emptied"), 2u);  // a minute later
  // Another device's topic, or our own with a presence on it, asks for nothing.
  h.dirty = false;
  h.deliver_raw(presence_topic(h.base, PEER_DEV), {});
  h.deliver(peer_input(OWN_DEV, h.self.session_id));
  EXPECT_FALSE(h.dirty);
  EXPECT_FALSE(find_peer(h.shared, peer_id_of(OWN_DEV)));
}

TEST(HandlePresence, ManyAddressesAreCutToTheFirstOnes) {
  Harness h;
  std::string text = build_presence_text(peer_input());
  for (int i = 0; i < 20000; ++i) text += strf("c=10.{}.{}.1:{}\n", i >> 8 & 255, i & 255, 1000 + i % 5000);
  for (int i = 0; i < 20000; ++i) text += strf("o=198.51.{}.{}:{}\n", i >> 8 & 255, i & 255, 2000);
  auto p = parse_presence_text(text, 1);
  ASSERT_EQ(p.info.candidates.size(), MAX_CANDIDATES);
  EXPECT_EQ(p.info.candidates[0], ep("192.168.1.5:4000"));  // the first lines are kept
  EXPECT_EQ(p.info.candidates[2], ep("10.0.0.1:1000"));
  ASSERT_EQ(p.info.open_addresses.size(), MAX_OPEN_ADDRESSES);
  EXPECT_EQ(p.info.open_addresses[3], ep("198.51.0.3:2000"));
  EXPECT_EQ(p.dropped_addresses, 40000u - 14 - 4);
  LogWatch log;
  h.deliver_text(PEER_DEV, text);
  h.deliver_text(PEER_DEV, text);
  EXPECT_EQ(peer_info_clone(*h.peer()).candidates.size(), MAX_CANDIDATES);
  EXPECT_EQ(log.count_containing("peer alpha: kept the first 16 candidates and 4 open addresses, dropped 39982 more"),
            1u);
}

TEST(HandlePresence, PeerTableHasALimit) {
  Harness h;
  for (uint32_t i = 0; i < MAX_PEERS; ++i) {
    auto p = std::make_shared<Peer>(0x30000000 + i, DeviceId{}, SessionId{}, Key32{}, PeerInfo{}, 0, 0);
    h.shared.peers.peers[p->peer_id] = p;
  }
  LogWatch log;
  h.deliver(peer_input());
  h.deliver(peer_input(DeviceId{0x11, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_FALSE(h.peer());
  EXPECT_EQ(h.shared.peers.peers.size(), MAX_PEERS);
  EXPECT_EQ(log.count_containing("ignoring new devices: the network already has 1024 peers"), 1u);
  h.now_ms += 60'000;
  h.housekeeping();
  h.deliver(peer_input());
  EXPECT_EQ(log.count_containing("ignoring new devices"), 2u);
  // A known peer id is no new entry: it is updated or replaced as ever.
  h.shared.peers.peers.erase(0x30000000);
  h.deliver(peer_input());
  ASSERT_TRUE(h.peer());
  h.deliver(peer_input(PEER_DEV, sid_of(0x12)));
  EXPECT_EQ(h.peer()->session_id, sid_of(0x12));
}

TEST(HandlePresence, ControlCharactersFromPeersBecomeQuestionMarks) {
  Harness h;
  h.own_step = 1;
  PresenceInput in = peer_input();
  in.version = "0.1\t30\x1b[2J";
  in.os = "linux\x07/\xc2\x9bx86_64\x7f";
  in.ignored = {{peer_id_of(OWN_DEV), 1, "x\ty\x1b", 0}};
  h.deliver(in);
  PeerInfo info = peer_info_clone(*h.peer());
  EXPECT_EQ(info.version, "0.1?30?[2J");
  EXPECT_EQ(info.os, "linux?/?x86_64?");
  EXPECT_EQ(info.ignored_report, "1 ignored (x?y?)");
  // The listing keeps its nine fields.
  std::string line = format_peer_line(*h.peer(), h.now_ms);
  EXPECT_EQ(split(line, '\t').size(), 9u) << line;
  EXPECT_EQ(printable_text("caf\xc3\xa9 \xc2\xa0ok"), "caf\xc3\xa9 \xc2\xa0ok");  // printable text stays
}

TEST(HandlePresence, UndecryptableFloodWritesABoundedNumberOfLines) {
  Harness h;
  LogWatch log;
  Bytes junk(64, 0x5a);
  for (int i = 0; i < 5000; ++i) {
    junk[0] = uint8_t(i);
    h.now_ms = 10'000 + uint64_t(i) * 10;  // fifty seconds of it
    h.deliver_raw(presence_topic(h.base, DeviceId{0x33, 0, 0, 0, 0, 0, uint8_t(i >> 8), uint8_t(i)}), junk);
    if (i % 100 == 0) h.housekeeping();
  }
  EXPECT_EQ(log.count_containing("ignoring presence that does not decrypt"), UNDECRYPTABLE_LINES_PER_MINUTE);
  EXPECT_EQ(log.count_containing("more presences that do not decrypt"), 0u);
  h.now_ms = 70'000;
  h.housekeeping();
  h.housekeeping();
  EXPECT_TRUE(log.has("ignored 4990 more presences that do not decrypt with our secret in the last minute"));
  EXPECT_EQ(log.lines().size(), UNDECRYPTABLE_LINES_PER_MINUTE + 1);
  h.deliver_raw(presence_topic(h.base, PEER_DEV), junk);  // a new minute
  EXPECT_EQ(log.count_containing("ignoring presence that does not decrypt"), UNDECRYPTABLE_LINES_PER_MINUTE + 1);
}

TEST(HandlePresence, ForgedAndUndecryptable) {
  Harness h;
  LogWatch log;
  // Sealed by a network member for its own id, published on another device's topic.
  DeviceId victim{0x11, 9, 9, 9, 9, 9, 9, 9};
  Bytes sealed = seal_presence(h.nk, build_presence_text(peer_input()));
  h.deliver_raw(presence_topic(h.base, victim), sealed);
  EXPECT_FALSE(find_peer(h.shared, peer_id_of(victim)));
  EXPECT_FALSE(h.peer());
  EXPECT_TRUE(log.has("ignoring presence whose id does not match its topic (1109090909090909)"));
  std::string no_id = build_presence_text(peer_input());
  no_id.erase(no_id.find("id="), 20);
  h.deliver_text(PEER_DEV, no_id);
  EXPECT_FALSE(h.peer());
  EXPECT_TRUE(log.has("ignoring presence whose id does not match its topic (1000000201020304)"));

  Bytes other = seal_presence(derive_network_key("other", "topic"), build_presence_text(peer_input()));
  h.deliver_raw(h.base + "/p/1000000201020304", other);
  EXPECT_TRUE(log.has("ignoring presence that does not decrypt with our secret (1000000201020304)"));
  EXPECT_FALSE(h.peer());
  EXPECT_TRUE(h.probed.empty());
}

TEST(HandlePresence, SilentlyIgnored) {
  Harness h;
  LogWatch log;
  Bytes sealed = seal_presence(h.nk, build_presence_text(peer_input()));
  for (const char* topic : {"x/p/10000002010203", "x/p/zz00000201020304", "x/p/", "x/p/100000020102030405"})
    h.deliver_raw(topic, sealed);
  std::string bad_sid = build_presence_text(peer_input());
  bad_sid.replace(bad_sid.find("sid=") + 4, 2, "zz");
  h.deliver_text(PEER_DEV, bad_sid);
  PresenceInput stale = peer_input();
  stale.unix_time_s = UNIX_NOW - PRESENCE_MAX_AGE_S - 1;
  h.deliver(stale);
  std::string no_t = build_presence_text(peer_input());
  no_t.erase(no_t.find("\nt=") + 1, 13);
  h.deliver_text(PEER_DEV, no_t);
  EXPECT_FALSE(h.peer());
  EXPECT_TRUE(log.lines().empty());
}

TEST(HandlePresence, AgeWindow) {
  for (auto [t, accepted] : {std::pair{UNIX_NOW - PRESENCE_MAX_AGE_S, true}, {UNIX_NOW - PRESENCE_MAX_AGE_S - 1, false},
                             {UNIX_NOW - 3600, false}, {UNIX_NOW + 9999, true},
                             {UINT64_MAX, true}, {uint64_t{0}, false}}) {
    Harness h;
    PresenceInput in = peer_input();
    in.unix_time_s = t;
    h.deliver(in);
    EXPECT_EQ(static_cast<bool>(h.peer()), accepted) << t;
  }
}

TEST(HandlePresence, LeftDropsPeerAndItsMacs) {
  Harness h;
  h.deliver(peer_input());
  DeviceId twin{0x10, 0, 0, 2, 7, 7, 7, 7};  // same peer id, another device
  mac_learn(h.shared.macs, MacAddress{2, 0, 0, 0, 0, 1}, peer_id_of(PEER_DEV), 0);
  mac_learn(h.shared.macs, MacAddress{2, 0, 0, 0, 0, 2}, 77, 0);
  h.now_ms += LEAVING_SILENCE_MS + 1;  // silent since it appeared
  LogWatch log;
  h.deliver_raw(presence_topic(h.base, twin), {});
  EXPECT_TRUE(h.peer());
  h.deliver_raw(presence_topic(h.base, PEER_DEV), {});
  EXPECT_FALSE(h.peer());
  EXPECT_TRUE(log.has("peer left: alpha"));
  EXPECT_EQ(h.shared.macs.macs.size(), 1u);
  EXPECT_EQ(mac_owner(h.shared.macs, MacAddress{2, 0, 0, 0, 0, 2}), 77u);
  h.deliver_raw(presence_topic(h.base, PEER_DEV), {});
  EXPECT_EQ(log.count_containing("peer left"), 1u);
}

// A stopping broker publishes every client's will: peers that still talk must not go.
TEST(HandlePresence, EmptyPresenceWhileThePathTalks) {
  struct Case {
    const char* what;
    uint64_t made_ago;     // when its record was made
    uint64_t last_rx_ago;  // 0: never a packet
    bool dropped_at_once;
  };
  const Case cases[] = {
      // Anybody on the broker can empty a presence the moment it appears.
      {"new, no packet yet", 0, 0, false},
      {"no packet for a keepalive round since it was made", LEAVING_SILENCE_MS, 0, false},
      {"no packet for longer than a round since it was made", LEAVING_SILENCE_MS + 1, 0, true},
      {"silent longer than a keepalive round", 60'000, LEAVING_SILENCE_MS + 1, true},
      {"a packet just now", 60'000, 1, false},
      {"a packet a keepalive round ago", 60'000, LEAVING_SILENCE_MS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.now_ms = 100'000 - c.made_ago;
    h.deliver(peer_input());
    h.now_ms = 100'000;
    auto p = h.peer();
    if (c.last_rx_ago) p->last_rx_ms = h.now_ms - c.last_rx_ago;
    LogWatch log;
    h.deliver_raw(presence_topic(h.base, PEER_DEV), {});
    EXPECT_EQ(!h.peer(), c.dropped_at_once);
    EXPECT_EQ(log.has("peer left: alpha"), c.dropped_at_once);
  }
}

TEST(HandlePresence, LeavingPeerStaysWhilePacketsComeAndGoesOnceSilent) {
  Harness h;
  h.deliver(peer_input());
  auto p = h.peer();
  mac_learn(h.shared.macs, MacAddress{2, 0, 0, 0, 0, 1}, p->peer_id, 0);
  p->last_rx_ms = h.now_ms;
  h.deliver_raw(presence_topic(h.base, PEER_DEV), {});
  ASSERT_EQ(h.peer(), p);
  LogWatch log;
  // The broker stays away for ten minutes; a packet comes every 3 s.
  for (int s = 1; s <= 600; ++s) {
    h.now_ms += 1000;
    if (s % 3 == 0) p->last_rx_ms = h.now_ms;
    EXPECT_FALSE(expire_leaving_peer(h.shared, p, h.now_ms, h.memory));
  }
  EXPECT_EQ(h.peer(), p);
  const uint64_t last = p->last_rx_ms;
  EXPECT_FALSE(expire_leaving_peer(h.shared, p, last + LEAVING_SILENCE_MS, h.memory));
  EXPECT_FALSE(log.has("peer left"));
  EXPECT_TRUE(expire_leaving_peer(h.shared, p, last + LEAVING_SILENCE_MS + 1, h.memory));
  EXPECT_FALSE(h.peer());
  EXPECT_TRUE(h.shared.macs.macs.empty());
  EXPECT_TRUE(log.has("peer left: alpha"));
  EXPECT_FALSE(expire_leaving_peer(h.shared, p, last + 60'000, h.memory));
}

TEST(HandlePresence, ItsPresenceEndsLeaving) {
  Harness h;
  h.deliver(peer_input());
  auto p = h.peer();
  p->last_rx_ms = h.now_ms;
  h.deliver_raw(presence_topic(h.base, PEER_DEV), {});
  h.now_ms += 2000;
  h.deliver(peer_input());  // the broker is back and so is its presence
  EXPECT_FALSE(expire_leaving_peer(h.shared, p, h.now_ms + 60'000, h.memory));
  EXPECT_EQ(h.peer(), p);
  // A new session of the device is not leaving either.
  p->last_rx_ms = h.now_ms;
  h.deliver_raw(presence_topic(h.base, PEER_DEV), {});
  h.deliver(peer_input(PEER_DEV, sid_of(0x44)));
  auto fresh = h.peer();
  ASSERT_NE(fresh, p);
  EXPECT_FALSE(expire_leaving_peer(h.shared, fresh, h.now_ms + 60'000, h.memory));
  EXPECT_EQ(h.peer(), fresh);
}

TEST(HandlePresence, TimeOut) {
  Harness h;
  h.deliver(peer_input());
  auto p = h.peer();
  p->last_rx_ms = 20'000;
  LogWatch log;
  EXPECT_FALSE(expire_silent_peer(h.shared, p, 320'000));
  EXPECT_FALSE(expire_silent_peer(h.shared, p, 5));  // clock behind the stamps: no wrap-around
  EXPECT_TRUE(h.peer());
  EXPECT_TRUE(expire_silent_peer(h.shared, p, 320'001));
  EXPECT_FALSE(h.peer());
  EXPECT_TRUE(log.has("peer timed out: alpha"));
  EXPECT_FALSE(expire_silent_peer(h.shared, p, 999'999));
}

TEST(HandlePresence, TimeOutSparesAReplacement) {
  Harness h;
  h.deliver(peer_input());
  auto old = h.peer();
  PresenceInput in = peer_input(PEER_DEV, sid_of(0x33));
  h.now_ms = 400'000;
  h.deliver(in);
  EXPECT_FALSE(expire_silent_peer(h.shared, old, 400'000));
  EXPECT_TRUE(h.peer());
}

TEST(HandlePresence, OwnEcho) {
  Harness h;
  PresenceInput mine = peer_input(OWN_DEV, h.self.session_id);
  h.status.status.mqtt_error = "MQTT broker: our messages never come back";
  h.deliver(mine);  // not armed: nothing
  EXPECT_FALSE(h.status.status.broker_echo_ok);
  h.echo = EngineClock::now();
  PresenceInput earlier_run = peer_input(OWN_DEV, sid_of(0x01));
  h.deliver(earlier_run);
  EXPECT_TRUE(h.echo);
  h.deliver(mine);
  EXPECT_FALSE(h.echo);
  EXPECT_TRUE(h.status.status.broker_echo_ok);
  EXPECT_EQ(h.status.status.mqtt_error, "");
  EXPECT_TRUE(h.shared.peers.peers.empty());

  Harness k;
  k.echo = EngineClock::now();
  k.status.status.mqtt_error = "connection refused";
  k.deliver(peer_input(OWN_DEV, k.self.session_id));
  EXPECT_TRUE(k.status.status.broker_echo_ok);
  EXPECT_EQ(k.status.status.mqtt_error, "connection refused");
}

TEST(HandlePresence, CollisionLargerIdMoves) {
  Harness h;
  LogWatch log;
  PresenceInput in = peer_input();  // PEER_DEV < OWN_DEV
  in.virtual_ip = h.addr.ip;
  h.deliver(in);
  Ipv4 first = derive_virtual_ip(h.addr.subnet, 16, OWN_DEV, 1);
  EXPECT_EQ(h.addr.attempt, 1u);
  EXPECT_EQ(h.addr.ip, first);
  ASSERT_EQ(h.moves.size(), 1u);
  EXPECT_EQ(h.moves[0], std::make_pair(first, uint8_t{16}));
  EXPECT_EQ(h.status.status.ip, first);
  EXPECT_TRUE(h.dirty);
  EXPECT_TRUE(log.has("virtual IP collision with alpha -> switching to " + to_string(first)));
  EXPECT_TRUE(h.peer());
  // Once per colliding presence, with an increasing attempt.
  in.virtual_ip = first;
  h.deliver(in);
  EXPECT_EQ(h.addr.attempt, 2u);
  EXPECT_EQ(h.addr.ip, derive_virtual_ip(h.addr.subnet, 16, OWN_DEV, 2));
  h.deliver(in);
  EXPECT_EQ(h.addr.attempt, 2u);
}

TEST(HandlePresence, CollisionSmallerIdOrFixedStays) {
  Harness h;
  PresenceInput in = peer_input(DeviceId{0x30, 0, 0, 9}, sid_of(5));
  in.virtual_ip = h.addr.ip;
  h.deliver(in);
  EXPECT_EQ(h.addr.attempt, 0u);
  EXPECT_TRUE(h.moves.empty());

  Harness f;
  f.addr.fixed = true;
  PresenceInput low = peer_input();
  low.virtual_ip = f.addr.ip;
  f.deliver(low);
  EXPECT_EQ(f.addr.attempt, 0u);
  EXPECT_TRUE(f.moves.empty());
  EXPECT_FALSE(f.dirty);
}

TEST(HandlePresence, CollisionFailedMoveKeepsTheOldAddress) {
  Harness h;
  h.move_result = std::unexpected(std::string("netsh set address failed"));
  LogWatch log;
  Ipv4 old = h.addr.ip;
  PresenceInput in = peer_input();
  in.virtual_ip = old;
  h.deliver(in);
  Ipv4 tried = derive_virtual_ip(h.addr.subnet, 16, OWN_DEV, 1);
  EXPECT_EQ(h.addr.ip, old);
  EXPECT_EQ(h.addr.attempt, 1u);
  EXPECT_EQ(h.status.status.ip, old);
  EXPECT_FALSE(h.dirty);
  std::string text = "cannot switch virtual IP to " + to_string(tried) + ": netsh set address failed; keeping " +
                     to_string(old);
  EXPECT_EQ(h.status.status.address_error, text);
  EXPECT_TRUE(log.has(text));
  // The next colliding presence tries the next address; success clears the error.
  h.move_result = {};
  h.deliver(in);
  EXPECT_EQ(h.addr.ip, derive_virtual_ip(h.addr.subnet, 16, OWN_DEV, 2));
  EXPECT_EQ(h.status.status.address_error, "");
}

TEST(HandlePresence, TurnBindings) {
  Harness h;
  h.hooks.turn_configured = true;
  std::optional<TurnBinding> relay_binding;
  h.hooks.turn_binding = [&](const Endpoint& e) -> std::optional<TurnBinding> {
    if (e == ep("198.51.100.1:49152")) return relay_binding;
    return std::nullopt;
  };
  PresenceInput in = peer_input();
  in.relayed = ep("198.51.100.1:49152");
  in.nat_step = 2;
  h.deliver(in);
  EXPECT_EQ(h.binds, (std::vector<Endpoint>{ep("198.51.100.1:49152"), ep("203.0.113.7:5000")}));
  h.binds.clear();
  relay_binding = TurnBinding{0x4002, false};
  h.deliver(in);
  EXPECT_EQ(h.binds, std::vector<Endpoint>{ep("203.0.113.7:5000")});
  EXPECT_FALSE(h.peer()->link.relay_channel);
  relay_binding = TurnBinding{0x4002, true};
  h.deliver(in);
  EXPECT_EQ(h.peer()->link.relay_channel, 0x4002);

  Harness off;  // no TURN client: nothing bound
  off.deliver(in);
  EXPECT_TRUE(off.binds.empty());
}

TEST(PeerQueries, TagsTargetsAndPermissions) {
  Harness h;
  PresenceInput a = peer_input();
  a.relayed = ep("198.51.100.1:49152");
  a.nat_step = 1;
  a.local_endpoint = ep("100.64.0.9:1");  // not private: counts as public here
  h.deliver(a);
  PresenceInput b = peer_input(DeviceId{0x30, 0, 0, 3}, sid_of(3));
  b.public_addr.reset();
  h.deliver(b);
  auto pa = h.peer();
  auto pb = h.peer(DeviceId{0x30, 0, 0, 3});
  EXPECT_EQ(peer_endpoint_tags(h.shared.peers), "");
  pa->punch.active = true;
  pb->punch.active = true;
  EXPECT_EQ(peer_endpoint_tags(h.shared.peers),
            "10000002:" + endpoint_fingerprint({ep("100.64.0.9:1"), ep("203.0.113.7:5000")}) + ",30000003:e3b0c442");
  EXPECT_EQ(peer_relay_addresses(h.shared.peers), std::vector<Endpoint>{ep("198.51.100.1:49152")});
  EXPECT_EQ(peer_bind_targets(h.shared.peers),
            (std::vector<Endpoint>{ep("198.51.100.1:49152"), ep("100.64.0.9:1")}));

  std::optional<TurnBinding> bound;
  TurnBindingLookup lookup = [&](const Endpoint&) { return bound; };
  auto perms = [&](bool alloc) {
    std::vector<std::string> out;
    for (const auto& l : relay_permission_lines(h.shared.peers, alloc, lookup))
      out.push_back(peer_id_hex(l.peer_id) + ":" + l.permission);
    return out;
  };
  EXPECT_EQ(perms(true), std::vector<std::string>{"10000002:none"});
  EXPECT_EQ(perms(false), std::vector<std::string>{"10000002:no relay"});
  bound = TurnBinding{0x4000, false};
  EXPECT_EQ(perms(true), std::vector<std::string>{"10000002:waiting"});
  EXPECT_EQ(perms(false), std::vector<std::string>{"10000002:no relay"});
  bound = TurnBinding{0x4000, true};
  EXPECT_EQ(perms(true), std::vector<std::string>{"10000002:ok"});

  std::optional<Endpoint> pub = ep("203.0.113.50:7000");
  EXPECT_FALSE(peer_knows_our_endpoints(pub, std::nullopt, h.self.peer_id, *pa));
  {
    std::lock_guard l(pa->info_mu);
    pa->info.endpoint_tags = {{h.self.peer_id, endpoint_fingerprint({*pub})}, {5, "x"}};
  }
  EXPECT_TRUE(peer_knows_our_endpoints(pub, std::nullopt, h.self.peer_id, *pa));
  EXPECT_FALSE(peer_knows_our_endpoints(pub, ep("198.51.100.1:6000"), h.self.peer_id, *pa));
  EXPECT_FALSE(peer_knows_our_endpoints(pub, std::nullopt, h.self.peer_id + 1, *pa));
}

}  // namespace
}  // namespace tovmira
