#include "engine/hole_punch.hpp"

#include <gtest/gtest.h>

#include "engine/packet_threads.hpp"
#include "engine/probes.hpp"
#include "foundations/log.hpp"

namespace tovmira {
namespace {

constexpr uint32_t OUR_ID = 0x01020304;
constexpr uint32_t PEER_ID = 0x0a0b0c0d;

Endpoint ep(const char* text) { return *parse_endpoint(text); }

struct Sent {
  Bytes packet;
  Endpoint to;
  uint32_t ttl;
};

// An engine state whose probes land in `sent` (the channel socket) instead of the network.
struct Rig {
  EngineState st;
  std::shared_ptr<std::vector<Sent>> sent = std::make_shared<std::vector<Sent>>();
  std::shared_ptr<Peer> peer;
  Key32 peer_key{};
  std::atomic<uint64_t> peer_seq{0};

  explicit Rig(PeerInfo info = default_info()) {
    st.mqtt_tx = make_channel<MqttCommand>();
    st.mqtt_events = make_channel<MqttEvent>();
    st.stun_rx = make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY);
    auto sock = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
    st.engine_shared = std::make_shared<EngineShared>(std::move(*sock), Key32{}, OUR_ID, std::nullopt, st.stun_rx,
                                                      std::make_shared<std::atomic<bool>>(false));
    st.net_status = std::make_shared<SharedStatus>();
    st.mqtt_online = true;
    st.nat_check_due = false;
    st.public_addr = ep("198.51.100.7:40000");
    st.turn_host = "203.0.113.1:3478";
    auto out = sent;
    st.probe_sink = [out](std::span<const uint8_t> p, const Endpoint& to, uint32_t ttl) {
      out->push_back(Sent{Bytes(p.begin(), p.end()), to, ttl});
    };
    peer_key.fill(7);
    peer = std::make_shared<Peer>(PEER_ID, DeviceId{}, SessionId{}, peer_key, std::move(info), 0, 0);
    st.engine_shared->peers.peers[PEER_ID] = peer;
  }
  static PeerInfo default_info() {
    PeerInfo info;
    info.name = "far";
    info.candidates = {ep("192.168.1.20:5000"), ep("203.0.113.9:41000")};
    info.relay = ep("203.0.113.50:49160");
    info.nat_step = 1;
    info.sends_pred = true;
    info.version = "1.0";
    return info;
  }
  void knows_us() {
    std::lock_guard lock(peer->info_mu);
    peer->info.endpoint_tags = {{OUR_ID, endpoint_fingerprint({*st.public_addr})}};
  }
  void set_info(const std::function<void(PeerInfo&)>& f) {
    std::lock_guard lock(peer->info_mu);
    f(peer->info);
  }
  // A probe sealed by the peer, as its relay passes it on: the peer's packet bytes.
  Bytes peer_probe(uint64_t ms, std::optional<uint16_t> pred = std::nullopt, const Key32* key = nullptr) {
    std::array<uint8_t, PRED_BUFFER> buf{};
    put_u64(buf.data() + PAYLOAD_OFFSET, ms);
    std::size_t payload = 8;
    if (pred) {
      std::copy_n("PRED", 4, buf.begin() + PAYLOAD_OFFSET + 8);
      put_u16(buf.data() + PAYLOAD_OFFSET + 12, *pred);
      payload = 16;
    }
    const std::size_t len =
        seal_packet_with(key ? *key : peer_key, PEER_ID, peer_seq, PacketType::Probe, buf, payload);
    return Bytes(buf.begin() + PACKET_RESERVE, buf.begin() + len);
  }
  std::vector<uint16_t> ports_sent_to(Ipv4 ip) const {
    std::vector<uint16_t> out;
    for (const auto& s : *sent)
      if (s.to.ip == ip) out.push_back(s.to.port);
    return out;
  }
};

bool logged(std::string_view text, std::size_t last = 20) {
  for (const auto& line : log_history(last))
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(HolePunch, RoundTtlByAttempts) {
  struct Case {
    uint64_t attempts;
    bool prime;
    uint32_t ttl;
  };
  for (const Case& c : {Case{0, false, 3}, Case{1, false, 5}, Case{2, false, 2}, Case{3, false, 3},
                        Case{0, true, 2}, Case{1, true, 3}, Case{2, true, 2}, Case{7, true, 3}})
    EXPECT_EQ(round_ttl(c.attempts, c.prime), c.ttl) << c.attempts << " " << c.prime;
}

TEST(HolePunch, BackOffByEarlierFailures) {
  const uint64_t without[] = {35, 35, 35, 35, 35, 35, 70, 140, 280, 560, 600, 600, 600};
  for (uint64_t n = 0; n < std::size(without); ++n) EXPECT_EQ(punch_backoff_ms(n, false), without[n] * 1000) << n;
  const uint64_t with[] = {150, 150, 150, 150, 150, 150, 300, 600, 600, 600};
  for (uint64_t n = 0; n < std::size(with); ++n) EXPECT_EQ(punch_backoff_ms(n, true), with[n] * 1000) << n;
  EXPECT_EQ(punch_backoff_ms(1000, true), 600000u);
  EXPECT_EQ(punch_backoff_ms(UINT64_MAX, false), 600000u);
}

TEST(HolePunch, PredExactPortsFromPort40000) {
  struct Case {
    uint16_t reported;
    std::optional<std::vector<uint16_t>> ports;
  };
  const Case cases[] = {{40002, std::vector<uint16_t>{40001}},
                        {40001, std::vector<uint16_t>{40000}},
                        {39999, std::vector<uint16_t>{40001, 39998}},
                        {40005, std::vector<uint16_t>{40001, 40002, 40003, 40004}},
                        {40000, std::nullopt},
                        {40100, std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(pred_exact_ports(40000, c.reported, 1), c.ports) << c.reported;
  // A falling step walks the other way; ports below 1024 are left out.
  EXPECT_EQ(pred_exact_ports(40000, 39996, -2), (std::vector<uint16_t>{39999, 39998, 39997}));
  EXPECT_EQ(pred_exact_ports(1025, 1020, -1), (std::vector<uint16_t>{1024}));
  EXPECT_EQ(pred_exact_ports(1000, 900, 1), std::nullopt);  // neither port usable: fall back
}

TEST(HolePunch, RangeSprayStopsAtTheEnds) {
  EXPECT_EQ(spray_range_ports(1030, -3), (std::vector<uint16_t>{1030, 1029, 1028, 1027, 1026, 1025, 1024}));
  EXPECT_EQ(spray_range_ports(5000, 0), (std::vector<uint16_t>{5000}));
  EXPECT_EQ(spray_range_ports(30, -2), std::vector<uint16_t>{});  // no wrap to 65535 and down
  EXPECT_EQ(spray_range_ports(65533, 4), (std::vector<uint16_t>{65533, 65534, 65535}));
  EXPECT_EQ(spray_range_ports(40000, 1).size(), 25u);
  EXPECT_EQ(spray_range_ports(40000, 16).size(), 65u);
  EXPECT_EQ(spray_range_ports(40000, INT32_MIN).size(), 65u);

  Rig r;
  const Endpoint src = ep("203.0.113.9:1030");
  spray_port_range(r.st, r.peer, src, -3, 100);
  EXPECT_EQ(r.ports_sent_to(src.ip), (std::vector<uint16_t>{1030, 1029, 1028, 1027, 1026, 1025, 1024}));
  const SprayEntry& rec = r.st.spray_record.at(PEER_ID);
  EXPECT_EQ(rec.first_port, 1030);
  EXPECT_EQ(rec.last_port, 1024);
  EXPECT_TRUE(logged("peer far: symmetric NAT, its probe came from 203.0.113.9:1030; trying its next ports 1030..1024"));
  r.sent->clear();
  spray_port_range(r.st, r.peer, ep("203.0.113.9:30"), -5, 200);
  EXPECT_TRUE(r.sent->empty());
  EXPECT_EQ(r.st.spray_record.at(PEER_ID).first_port, 0);
  EXPECT_EQ(r.st.spray_record.at(PEER_ID).last_port, 0);
}

TEST(HolePunch, RelayedProbeDuplicatesWithin2999Ms) {
  Rig r;
  r.set_info([](PeerInfo& i) { i.sends_pred = false; });
  const Endpoint src = ep("203.0.113.9:40000");
  handle_relayed_packet(r.st, src, r.peer_probe(1), 1000);
  EXPECT_EQ(r.sent->size(), 25u);  // step 1: 25 ports upward
  handle_relayed_packet(r.st, src, r.peer_probe(2), 3999);
  EXPECT_EQ(r.sent->size(), 25u);
  handle_relayed_packet(r.st, src, r.peer_probe(3), 4000);
  EXPECT_EQ(r.sent->size(), 50u);
  // Another source is not a duplicate.
  handle_relayed_packet(r.st, ep("203.0.113.9:40010"), r.peer_probe(4), 4001);
  EXPECT_EQ(r.sent->size(), 75u);
}

TEST(HolePunch, ReplayedRelayedProbeDoesNothing) {
  Rig r;
  r.set_info([](PeerInfo& i) { i.sends_pred = false; });
  const Bytes probe = r.peer_probe(1);
  handle_relayed_packet(r.st, ep("203.0.113.9:40000"), probe, 1000);
  ASSERT_EQ(r.sent->size(), 25u);
  r.st.presence_dirty = false;
  // The same bytes again, long after the duplicate window and from another source.
  handle_relayed_packet(r.st, ep("203.0.113.9:40000"), probe, 9000);
  handle_relayed_packet(r.st, ep("203.0.113.77:40500"), probe, 9001);
  EXPECT_EQ(r.sent->size(), 25u);
  EXPECT_EQ(r.st.spray_record.at(PEER_ID).source, ep("203.0.113.9:40000"));
  EXPECT_FALSE(r.st.ignored_probes.contains(PEER_ID));
  // A replayed PRED does not replace the exact ports either.
  const Bytes pred = r.peer_probe(2, 40002);
  handle_relayed_packet(r.st, ep("203.0.113.9:40000"), pred, 9100);
  ASSERT_TRUE(r.st.exact_ports.contains(PEER_ID));
  r.st.exact_ports.clear();
  handle_relayed_packet(r.st, ep("203.0.113.9:40000"), pred, 9200);
  EXPECT_FALSE(r.st.exact_ports.contains(PEER_ID));
  EXPECT_FALSE(r.st.presence_dirty);
}

TEST(HolePunch, PredAfterProbeSpraysExactPorts) {
  Rig r;
  const Endpoint src = ep("203.0.113.9:40000");
  handle_relayed_packet(r.st, src, r.peer_probe(1), 1000);
  EXPECT_TRUE(r.sent->empty());
  ASSERT_TRUE(r.st.pred_waits.contains(PEER_ID));
  handle_relayed_packet(r.st, src, r.peer_probe(2, 39999), 1200);
  EXPECT_FALSE(r.st.pred_waits.contains(PEER_ID));
  EXPECT_EQ(r.ports_sent_to(src.ip), (std::vector<uint16_t>{40001, 39998}));
  EXPECT_TRUE(logged("peer far: symmetric NAT, its probe came from 203.0.113.9:40000; trying its exact ports 40001..39998"));
}

TEST(HolePunch, PredBeforeTheProbeStoresItsPorts) {
  Rig r;
  const Endpoint src = ep("203.0.113.9:40000");
  handle_relayed_packet(r.st, src, r.peer_probe(1, 40003), 1000);
  EXPECT_TRUE(r.sent->empty());
  EXPECT_EQ(r.st.exact_ports.at(PEER_ID).ports, (std::vector<uint16_t>{40001, 40002}));
  handle_relayed_packet(r.st, src, r.peer_probe(2), 1100);
  EXPECT_EQ(r.ports_sent_to(src.ip), (std::vector<uint16_t>{40001, 40002}));
  EXPECT_TRUE(logged("trying its reported ports 40001..40002"));
}

TEST(HolePunch, UnexplainedPredAndExpiredWaitFallBackToTheRange) {
  Rig r;
  const Endpoint src = ep("203.0.113.9:40000");
  handle_relayed_packet(r.st, src, r.peer_probe(1), 1000);
  handle_relayed_packet(r.st, src, r.peer_probe(2, 40100), 1100);
  EXPECT_TRUE(logged("peer far: its reported port 40100 doesn't follow its probe's 40000; trying the full range"));
  EXPECT_EQ(r.sent->size(), 25u);
  EXPECT_FALSE(r.st.pred_waits.contains(PEER_ID));

  Rig q;
  q.st.pred_waits[PEER_ID] = PredWait{1000, src, 2};
  expire_pred_waits(q.st, 2499);
  EXPECT_TRUE(q.sent->empty());
  expire_pred_waits(q.st, 2500);
  EXPECT_FALSE(q.st.pred_waits.contains(PEER_ID));
  EXPECT_EQ(q.sent->size(), 49u);
}

TEST(HolePunch, PrimeEchoWithin4999Ms) {
  for (uint64_t age : {4999u, 5000u}) {
    Rig r;
    r.st.prime_pending = PrimePending{10000, PEER_ID};
    // Our prime: a zero probe with our own sender id, seen from our NAT's next port.
    std::array<uint8_t, PROBE_BUFFER> buf{};
    const std::size_t len = seal_packet(*r.st.engine_shared, PacketType::Probe, buf, 8);
    const Bytes prime(buf.begin() + PACKET_RESERVE, buf.begin() + len);
    handle_relayed_packet(r.st, ep("198.51.100.7:40017"), prime, 10000 + age);
    EXPECT_FALSE(r.st.prime_pending) << age;
    if (age == 4999) {
      EXPECT_EQ(r.st.prime_ports.at(PEER_ID), 40017);
      ASSERT_EQ(r.sent->size(), 1u);  // the PRED to its relay
      EXPECT_EQ(r.sent->front().to, ep("203.0.113.50:49160"));
      EXPECT_EQ(r.sent->front().packet.size(), 45u);
      auto payload = open_sealed_packet(Key32{}, r.sent->front().packet);
      ASSERT_TRUE(payload);
      EXPECT_EQ(std::string(payload->begin() + 8, payload->begin() + 12), "PRED");
      EXPECT_EQ(get_u16(payload->data() + 12), 40017);
      EXPECT_TRUE(logged("peer far: our NAT's next port right after the prime: 40017"));
    } else {
      EXPECT_FALSE(r.st.prime_ports.contains(PEER_ID));
      EXPECT_TRUE(r.sent->empty());
    }
  }
  // From another public address than ours: not our prime.
  Rig r;
  r.st.prime_pending = PrimePending{0, PEER_ID};
  std::array<uint8_t, PROBE_BUFFER> buf{};
  const std::size_t len = seal_packet(*r.st.engine_shared, PacketType::Probe, buf, 8);
  handle_relayed_packet(r.st, ep("198.51.100.8:40017"), Bytes(buf.begin() + 4, buf.begin() + len), 10);
  EXPECT_FALSE(r.st.prime_pending);
  EXPECT_TRUE(r.st.prime_ports.empty());
}

TEST(HolePunch, ForgedPrimeEchoIsIgnored) {
  // Someone else behind our public address (a carrier-grade NAT) sends "our" echo: our sender
  // id, but sealed without our key.
  Rig r;
  r.st.prime_pending = PrimePending{10000, PEER_ID};
  Key32 other{};
  other.fill(0x33);
  std::atomic<uint64_t> seq{0};
  std::array<uint8_t, PROBE_BUFFER> buf{};
  const std::size_t forged_len = seal_packet_with(other, OUR_ID, seq, PacketType::Probe, buf, 8);
  const Bytes forged(buf.begin() + PACKET_RESERVE, buf.begin() + forged_len);
  handle_relayed_packet(r.st, ep("198.51.100.7:40099"), forged, 10001);
  EXPECT_TRUE(r.st.prime_ports.empty());
  EXPECT_TRUE(r.sent->empty());  // no PRED
  ASSERT_TRUE(r.st.prime_pending);  // the real echo still counts
  const std::size_t len = seal_packet(*r.st.engine_shared, PacketType::Probe, buf, 8);
  handle_relayed_packet(r.st, ep("198.51.100.7:40017"), Bytes(buf.begin() + PACKET_RESERVE, buf.begin() + len),
                        10002);
  EXPECT_EQ(r.st.prime_ports.at(PEER_ID), 40017);
}

TEST(HolePunch, RelayedProbesThatDoNotOpenMakeNoPresence) {
  Rig r;
  Key32 wrong{};
  wrong.fill(9);
  r.st.presence_dirty = false;
  for (int i = 0; i < 50; ++i)
    handle_relayed_packet(r.st, ep("203.0.113.10:40000"), r.peer_probe(uint64_t(i), std::nullopt, &wrong), 100);
  EXPECT_EQ(r.st.ignored_probes.at(PEER_ID).count, 50u);  // reported with the next presence
  EXPECT_FALSE(r.st.presence_dirty);
}

TEST(HolePunch, IgnoredProbesAndTheLogCap) {
  Rig r;
  r.set_info([](PeerInfo& i) { i.nat_step.reset(); });
  const Endpoint src = ep("203.0.113.9:40000");
  Key32 wrong{};
  wrong.fill(9);
  for (int i = 0; i < 5; ++i) handle_relayed_packet(r.st, src, r.peer_probe(uint64_t(i), std::nullopt, &wrong), 100);
  EXPECT_EQ(r.st.ignored_probes.at(PEER_ID).reason, "not authentic");
  EXPECT_EQ(r.st.ignored_probes.at(PEER_ID).count, 5u);
  handle_relayed_packet(r.st, src, r.peer_probe(9), 200);
  EXPECT_EQ(r.st.ignored_probes.at(PEER_ID).reason, "its NAT step unknown to us yet");
  EXPECT_EQ(r.st.ignored_probes.at(PEER_ID).count, 6u);
  EXPECT_EQ(r.st.ignored_probes.at(PEER_ID).at_ms, 200u);
  EXPECT_TRUE(r.sent->empty());
  std::size_t lines = 0;
  for (const auto& l : log_history(40))
    if (l.find("peer far: its probe came from 203.0.113.9:40000 through our relay, ignored:") != std::string::npos)
      ++lines;
  EXPECT_EQ(lines, 3u);

  // Dropped without a count: short, unknown sender, from its own relay.
  Rig q;
  handle_relayed_packet(q.st, src, Bytes(28, 0xD2), 1);
  Bytes unknown = q.peer_probe(1);
  unknown[1] = 0x55;
  handle_relayed_packet(q.st, src, unknown, 1);
  handle_relayed_packet(q.st, ep("203.0.113.50:49160"), q.peer_probe(2), 1);
  EXPECT_TRUE(q.st.ignored_probes.empty());
  EXPECT_TRUE(q.sent->empty());
  EXPECT_TRUE(q.st.relay_probe_seen.empty());
}

TEST(HolePunch, DiagnosisBranches) {
  struct Case {
    std::string spray;
    uint64_t age_s;
    std::optional<uint16_t> prime;
    std::optional<int32_t> step;
    std::string ignored, relay, want;
  };
  const Case cases[] = {
      {"40000:40001-40025", 3, 40002, 1, "", "",
       " (it saw our probe from 40000 and sent to 40001..40025, none arrived; our next port after the prime was 40002:"
       " the prime got the port right after the probe, inside its range, so its spray was blocked on the way or left "
       "its network from another port)"},
      {"40000:40001-40025", 3, 40010, 1, "", "",
       " (it saw our probe from 40000 and sent to 40001..40025, none arrived; our next port after the prime was 40010:"
       " other traffic on our line took 8 ports in between, the prime was still inside its range)"},
      {"40000:40001-40025", 3, 40050, 1, "", "",
       " (it saw our probe from 40000 and sent to 40001..40025, none arrived; our next port after the prime was 40050:"
       " other traffic on our line took 48 ports in between, the prime's port was outside its range)"},
      {"40000:40001-40025", 3, 1100, 1, "", "",
       " (it saw our probe from 40000 and sent to 40001..40025, none arrived; our next port after the prime was 1100:"
       " our NAT's port counter wrapped around in between)"},
      {"40000:40001-40025", 3, std::nullopt, 1, "", "",
       " (it saw our probe from 40000 and sent to 40001..40025, none arrived: blocked on the way, or sent from another "
       "port)"},
      {"garbage", 3, 40002, 1, "", "",
       " (it saw our probe from ? and sent to ?, none arrived: blocked on the way, or sent from another port)"},
      {"40000:40001-40025", 30, 40002, 1, "dropped it", "", " (its relay passed our probe, but it dropped it)"},
      {"", 0, 40002, 1, "", "waiting",
       " (our probe never reached it through its relay; its permission for us: waiting)"},
      {"", 0, 40002, 1, "", "", ""},
  };
  for (const Case& c : cases) {
    PeerInfo info;
    info.version = "1.0";
    info.spray_report = c.spray;
    info.spray_report_age_s = c.age_s;
    info.ignored_report = c.ignored;
    info.relay_report = c.relay;
    EXPECT_EQ(punch_diagnosis(info, c.prime, c.step), c.want) << c.spray << " " << c.prime.value_or(0);
  }
}

TEST(HolePunch, SprayReportDecidesModeThree) {
  PeerInfo info;
  info.spray_report = "40000:40001-40025";
  info.spray_report_age_s = 15;
  EXPECT_TRUE(spray_covers_prime(info, 40002, 1));   // 40001 inside
  EXPECT_TRUE(spray_covers_prime(info, 40026, 1));   // 40025, the end, inside
  EXPECT_FALSE(spray_covers_prime(info, 40027, 1));
  EXPECT_FALSE(spray_covers_prime(info, std::nullopt, 1));
  EXPECT_FALSE(spray_covers_prime(info, 40002, std::nullopt));
  info.spray_report = "40000:40025-40001";  // either order
  EXPECT_TRUE(spray_covers_prime(info, 40002, 1));
  info.spray_report_age_s = 16;
  EXPECT_FALSE(spray_covers_prime(info, 40002, 1));
}

TEST(HolePunch, NoNatOnThisSideIsNotCalledOpeningOurNat) {
  Rig r;
  r.st.nat_step.reset();
  r.st.public_addr = ep("198.51.100.7:4500");
  r.st.local_endpoint = ep("198.51.100.7:4500");
  punch_tick(r.st, r.peer, 1000);
  EXPECT_TRUE(logged("peer far: probing directly (TTL 3; no NAT on this side)"));
  EXPECT_FALSE(logged("peer far: opening our NAT (TTL 3)"));
}

// A failed round without a TURN server says nothing of a relay.
TEST(HolePunch, RoundFailureWithoutARelay) {
  Rig r;
  r.st.nat_step.reset();
  r.st.turn_host.clear();
  r.set_info([](PeerInfo& i) { i.relay.reset(); });
  r.knows_us();
  punch_tick(r.st, r.peer, 1000);
  punch_tick(r.st, r.peer, 2000);
  ASSERT_TRUE(r.peer->punch.ready);
  punch_tick(r.st, r.peer, 60000);
  EXPECT_FALSE(r.peer->punch.active);
  EXPECT_TRUE(logged("peer far: no direct path yet; retrying in 35 s"));
}

// A round from the start to its failure, without the prime: TTLs, logs, ready, back-off.
TEST(HolePunch, RoundWithoutThePrime) {
  Rig r;
  r.st.nat_step.reset();
  const Ipv4 far_public = ep("203.0.113.9:1").ip;
  punch_tick(r.st, r.peer, 1000);
  EXPECT_TRUE(r.peer->punch.active);
  EXPECT_TRUE(logged("peer far: opening our NAT (TTL 3)"));
  bool low = false;
  for (const auto& s : *r.sent) {
    if (s.to.ip == far_public) {
      EXPECT_EQ(s.ttl, 3u);
      low = true;
    } else {
      EXPECT_EQ(s.ttl, 0u);  // LAN candidates keep the normal TTL
    }
  }
  EXPECT_TRUE(low);
  EXPECT_TRUE(r.st.presence_dirty);

  // Not yet known to the peer: mode 1 only, re-probes with the round TTL after 5 s.
  r.sent->clear();
  punch_tick(r.st, r.peer, 3000);
  for (const auto& s : *r.sent) EXPECT_NE(s.to.ip, far_public);
  punch_tick(r.st, r.peer, 6001);
  EXPECT_EQ(r.peer->punch.last_reprobe_ms, 6001u);

  r.knows_us();
  r.sent->clear();
  punch_tick(r.st, r.peer, 7000);
  EXPECT_TRUE(r.peer->punch.ready);
  EXPECT_TRUE(logged("peer far: both sides ready, punching"));
  ASSERT_FALSE(r.ports_sent_to(far_public).empty());
  for (const auto& s : *r.sent) EXPECT_EQ(s.ttl, 0u);  // mode 3: normal TTL

  punch_tick(r.st, r.peer, 18999);
  EXPECT_TRUE(r.peer->punch.active);
  punch_tick(r.st, r.peer, 19000);
  EXPECT_FALSE(r.peer->punch.active);
  EXPECT_EQ(r.peer->punch.attempts, 1u);
  EXPECT_EQ(r.peer->punch.next_attempt_ms, 19000u + 35000u);
  EXPECT_TRUE(logged("peer far: no direct path yet, using the relay; retrying in 35 s"));

  // During the back-off: mode 1; after it a new round with the next TTL.
  r.sent->clear();
  punch_tick(r.st, r.peer, 53999);
  EXPECT_FALSE(r.peer->punch.active);
  punch_tick(r.st, r.peer, 54000);
  EXPECT_TRUE(logged("peer far: opening our NAT (TTL 5)"));
}

TEST(HolePunch, RoundWithThePrime) {
  Rig r;
  r.set_info([](PeerInfo& i) {
    i.nat_step.reset();  // it cannot predict: it needs our prime
    i.spray_report = "40000:40001-40025";
    i.spray_report_age_s = 5;
  });
  r.st.nat_step = 1;
  r.st.relayed_addr = ep("198.51.100.60:49170");
  punch_tick(r.st, r.peer, 1000);
  EXPECT_TRUE(logged("peer far: symmetric NAT (step +1): probing its relay 203.0.113.50:49160 so it can predict our "
                     "next port"));
  EXPECT_TRUE(logged("peer far: opening our NAT (TTL 2)"));
  ASSERT_TRUE(r.st.prime_pending);
  EXPECT_EQ(r.st.prime_pending->peer_id, PEER_ID);
  EXPECT_EQ(r.ports_sent_to(r.st.relayed_addr->ip), (std::vector<uint16_t>{49170}));
  // The prime's echo gives 40002; the peer's spray covered 40001: punching goes on at full TTL.
  r.st.prime_ports[PEER_ID] = 40002;
  r.knows_us();
  r.sent->clear();
  punch_tick(r.st, r.peer, 2500);
  ASSERT_FALSE(r.ports_sent_to(ep("203.0.113.9:1").ip).empty());  // the far public candidate
  for (const auto& s : *r.sent) EXPECT_EQ(s.ttl, 0u);
  r.set_info([](PeerInfo& i) { i.spray_report = "40000:40001-40025"; i.spray_report_age_s = 20; });
  r.sent->clear();
  punch_tick(r.st, r.peer, 3000);
  bool low = false;
  for (const auto& s : *r.sent) low = low || s.ttl == 2;
  EXPECT_TRUE(low);
  punch_tick(r.st, r.peer, 14500);
  EXPECT_TRUE(logged("peer far: no direct path yet, using the relay; retrying in 150 s (it saw our probe from 40000 "
                     "and sent to 40001..40025, none arrived; our next port after the prime was 40002: the prime got "
                     "the port right after the probe"));
}

TEST(HolePunch, OpenAddressKeepsTheNormalTtl) {
  Rig r;
  r.st.nat_step.reset();
  r.st.open_addr = ep("198.51.100.7:5000");
  punch_tick(r.st, r.peer, 1000);
  EXPECT_TRUE(logged("peer far: opening our NAT (full TTL: we have an open port)"));
  ASSERT_FALSE(r.ports_sent_to(ep("203.0.113.9:1").ip).empty());  // the far public candidate
  for (const auto& s : *r.sent) EXPECT_EQ(s.ttl, 0u);
}

TEST(HolePunch, NothingOfflineAndMode1WhileTheNatCheckRuns) {
  Rig r;
  r.st.mqtt_online = false;
  punch_tick(r.st, r.peer, 1000);
  EXPECT_TRUE(r.sent->empty());
  r.st.mqtt_online = true;
  r.st.nat_check_servers = {{"a", ep("127.0.0.1:3478")}, {"b", ep("127.0.0.2:3478")}};
  r.st.nat_check_due = true;
  punch_tick(r.st, r.peer, 1000);
  EXPECT_FALSE(r.peer->punch.active);
  EXPECT_FALSE(r.sent->empty());
}

}  // namespace
}  // namespace tovmira
