// The engine's STUN work on the test's clock: keepalive and its texts, the running NAT check
// with nat.state, the dispatch rules and the relay glue. Sends go to the probe sink.
#include "engine/stun_steps.hpp"

#include <gtest/gtest.h>

#include "engine/peer_packet.hpp"
#include "fakes/log_watch.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/datadir.hpp"
#include "platform/files.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;
using testing::LogWatch;

Endpoint ep(std::string_view s) { return *parse_endpoint(s); }

const Endpoint STUN = ep("203.0.113.1:3478");
const Endpoint TURN = ep("203.0.113.1:3478");
const std::vector<NatCheckServer> SERVERS = {
    {"203.0.113.1:3478", ep("203.0.113.1:3478")}, {"s2", ep("203.0.113.2:3478")}, {"s3", ep("203.0.113.3:3478")}};

struct Sent {
  Bytes data;
  Endpoint to;
};

struct Rig {
  testing::TempDataDir dir;
  EngineState st;
  std::shared_ptr<std::vector<Sent>> sent = std::make_shared<std::vector<Sent>>();
  EngineInstant now = EngineInstant{} + 5000s;

  explicit Rig(bool with_turn = false) {
    st.mqtt_tx = make_channel<MqttCommand>();
    st.mqtt_events = make_channel<MqttEvent>();
    st.stun_rx = make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY);
    auto sock = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
    st.engine_shared = std::make_shared<EngineShared>(std::move(*sock), Key32{}, 0x11111111,
                                                      with_turn ? std::optional(TURN) : std::nullopt, st.stun_rx,
                                                      std::make_shared<std::atomic<bool>>(false));
    st.net_status = std::make_shared<SharedStatus>();
    st.udp_port = 4500;
    st.stun_host = "203.0.113.1:3478";
    st.stun_server = STUN;
    st.nat_check_servers = SERVERS;
    if (with_turn) st.turn_client = make_turn_client("alice", "pwA", TURN);
    auto out = sent;
    st.probe_sink = [out](std::span<const uint8_t> p, const Endpoint& to, uint32_t) {
      out->push_back(Sent{Bytes(p.begin(), p.end()), to});
    };
  }
  std::vector<StunMessage> sent_to(const Endpoint& to) const {
    std::vector<StunMessage> out;
    for (const auto& s : *sent)
      if (s.to == to) out.push_back(*stun_decode(s.data));
    return out;
  }
  void deliver(const StunMessage& req, std::optional<Endpoint> mapped, Endpoint from, uint16_t type = 0x0101) {
    std::vector<StunAttribute> attrs;
    if (mapped) {
      auto x = stun_xor_address_value(*mapped);
      attrs.push_back({STUN_ATTR_XOR_MAPPED_ADDRESS, Bytes(x.begin(), x.end())});
    }
    dispatch_stun_datagram(st, StunDatagram{from, stun_encode(type, req.txid, attrs)}, now);
  }
  // Runs a whole check whose servers answer with these ports (0: silent).
  void check(std::vector<int> ports, std::string ip = "198.51.100.1") {
    st.nat_check_due = true;
    nat_check_step(st, now);
    for (std::size_t i = 0; i < SERVERS.size(); ++i) {
      auto reqs = sent_to(SERVERS[i].addr);
      ASSERT_FALSE(reqs.empty());
      if (ports[i]) deliver(reqs.back(), ep(ip + ":" + std::to_string(ports[i])), SERVERS[i].addr);
    }
    for (int i = 0; i < 5 && st.running_nat_check; ++i) {
      now += 1s;
      nat_check_step(st, now);
    }
    ASSERT_FALSE(st.running_nat_check);
  }
  std::string nat_status() const { return status_snapshot(*st.net_status).nat; }
};

TEST(StunSteps, KeepaliveRhythmAndTexts) {
  Rig r;
  LogWatch log;
  stun_keepalive_step(r.st, r.now);
  auto reqs = r.sent_to(STUN);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].type, STUN_BINDING_REQUEST);
  EXPECT_EQ(reqs[0].attributes.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    r.now += 1s;
    stun_keepalive_step(r.st, r.now);
  }
  EXPECT_EQ(r.sent_to(STUN).size(), 1u);  // at 3 s: not older than 3 s yet
  r.now += 1s;
  stun_keepalive_step(r.st, r.now);
  EXPECT_EQ(r.sent_to(STUN).size(), 2u);
  r.now += 5s;
  stun_keepalive_step(r.st, r.now);  // 9 s unanswered
  EXPECT_EQ(status_snapshot(*r.st.net_status).stun_error, "STUN server 203.0.113.1:3478: no answer (check host and port)");
  r.now += 1s;
  stun_keepalive_step(r.st, r.now);
  EXPECT_EQ(log.count_containing("no answer"), 1u);
  // The answer to an older request is not ours any more; the last one's is.
  r.deliver(reqs[0], ep("198.51.100.1:4500"), STUN);
  EXPECT_FALSE(r.st.public_addr);
  r.deliver(r.sent_to(STUN).back(), ep("198.51.100.1:4500"), STUN);
  EXPECT_EQ(r.st.public_addr, ep("198.51.100.1:4500"));
  auto s = status_snapshot(*r.st.net_status);
  EXPECT_TRUE(s.stun_answered);
  EXPECT_EQ(s.stun_error, "");
  EXPECT_EQ(s.public_addr, ep("198.51.100.1:4500"));
  EXPECT_TRUE(log.has("STUN: public address 198.51.100.1:4500"));
  // Known: every 60 s.
  const auto n = r.sent_to(STUN).size();
  r.now = *r.st.keepalive_sent_at + 60s;
  stun_keepalive_step(r.st, r.now);
  EXPECT_EQ(r.sent_to(STUN).size(), n);
  r.now += 1s;
  stun_keepalive_step(r.st, r.now);
  EXPECT_EQ(r.sent_to(STUN).size(), n + 1);
}

TEST(StunSteps, NewPublicAddressResetsOnlyForANewIp) {
  Rig r;
  stun_keepalive_step(r.st, r.now);
  r.deliver(r.sent_to(STUN).back(), ep("198.51.100.1:4500"), STUN);
  r.st.nat_check_due = false;
  r.st.presence_dirty = false;
  r.deliver(r.sent_to(STUN).back(), ep("198.51.100.1:4501"), STUN);  // same id answered again
  EXPECT_EQ(r.st.public_addr, ep("198.51.100.1:4501"));
  EXPECT_FALSE(r.st.nat_check_due);
  EXPECT_TRUE(r.st.presence_dirty);
  r.deliver(r.sent_to(STUN).back(), ep("198.51.100.9:4501"), STUN);
  EXPECT_TRUE(r.st.nat_check_due);  // partial reset
  EXPECT_EQ(r.st.public_addr, ep("198.51.100.9:4501"));
  EXPECT_TRUE(r.st.mqtt_tx->try_recv());  // reconnect
}

TEST(StunSteps, UnresolvableStunServerIsRetriedEvery15s) {
  Rig r;
  LogWatch log;
  r.st.stun_server.reset();
  r.st.stun_host = "[::1]:3478";
  stun_keepalive_step(r.st, r.now);
  EXPECT_EQ(status_snapshot(*r.st.net_status).stun_error, "cannot resolve STUN server [::1]:3478");
  EXPECT_TRUE(r.sent->empty());
  r.now += 15s;
  stun_keepalive_step(r.st, r.now);
  r.now += 1s;
  stun_keepalive_step(r.st, r.now);
  EXPECT_EQ(log.count_containing("cannot resolve STUN server"), 1u);
}

TEST(StunSteps, NatCheckRoundsAndVerdict) {
  Rig r;
  LogWatch log;
  nat_check_step(r.st, r.now);  // the first round goes out in the starting tick
  ASSERT_TRUE(r.st.running_nat_check);
  EXPECT_FALSE(r.st.nat_check_due);
  for (const auto& s : SERVERS) EXPECT_EQ(r.sent_to(s.addr).size(), 1u);
  r.deliver(r.sent_to(SERVERS[0].addr).back(), ep("198.51.100.1:40100"), SERVERS[0].addr);
  r.now += 1s;
  nat_check_step(r.st, r.now);
  EXPECT_EQ(r.sent_to(SERVERS[0].addr).size(), 1u);  // answered: not asked again
  EXPECT_EQ(r.sent_to(SERVERS[1].addr).size(), 2u);
  // The source address is not compared.
  r.deliver(r.sent_to(SERVERS[1].addr).back(), ep("198.51.100.1:40101"), ep("10.9.9.9:1"));
  r.deliver(r.sent_to(SERVERS[2].addr).front(), ep("198.51.100.1:40102"), SERVERS[2].addr);
  r.now += 1s;
  nat_check_step(r.st, r.now);
  EXPECT_FALSE(r.st.running_nat_check);
  EXPECT_EQ(r.st.nat_step, 1);
  EXPECT_TRUE(r.st.presence_dirty);
  EXPECT_EQ(r.st.step_public_ip, parse_ipv4("198.51.100.1"));
  EXPECT_EQ(*read_file(data_file("nat.state")), "198.51.100.1 1\n");
  EXPECT_TRUE(log.has("NAT check: endpoint-dependent (symmetric) mapping: a different public port per destination "
                      "(198.51.100.1:40100, 198.51.100.1:40101, 198.51.100.1:40102) \xE2\x80\x94 sequential, step +1 "
                      "(predictable); plain hole punching cannot work from this side, only towards a peer with an "
                      "open port"));
  EXPECT_TRUE(r.nat_status().find("sequential, step +1 (predictable)") != std::string::npos);
}

TEST(StunSteps, NatCheckGivesUpAfterThreeAndAHalfSeconds) {
  Rig r;
  nat_check_step(r.st, r.now);
  for (int i = 0; i < 3; ++i) {
    r.now += 1s;
    nat_check_step(r.st, r.now);
  }
  EXPECT_TRUE(r.st.running_nat_check);
  EXPECT_EQ(r.sent_to(SERVERS[1].addr).size(), 4u);  // four rounds at most
  r.now += 1s;
  nat_check_step(r.st, r.now);
  EXPECT_FALSE(r.st.running_nat_check);
  EXPECT_EQ(r.nat_status(), "only 0 of 3 STUN servers answered; cannot classify (add servers to nat_check)");
  EXPECT_FALSE(std::filesystem::exists(data_file("nat.state")));
}

TEST(StunSteps, FewerThanTwoServersNeverCheck) {
  Rig r;
  r.st.nat_check_servers.resize(1);
  nat_check_step(r.st, r.now);
  EXPECT_FALSE(r.st.running_nat_check);
  EXPECT_TRUE(r.st.nat_check_due);
  EXPECT_TRUE(r.sent->empty());
}

TEST(StunSteps, StoredStepIsKeptOnlyForItsAddress) {
  struct Case {
    std::string stored;
    std::vector<int> ports;
    std::optional<int32_t> step;
    bool kept;
    std::string file_after;
  } cases[] = {
      {"198.51.100.1 -3\n", {41000, 41077, 40500}, -3, true, "198.51.100.1 -3\n"},   // unequal, no step: kept
      {"198.51.100.9 -3\n", {41000, 41077, 40500}, std::nullopt, false, "198.51.100.1 0\n"},  // other address
      {"198.51.100.1 17\n", {41000, 41077, 40500}, std::nullopt, false, "198.51.100.1 0\n"},  // unusable
      {"198.51.100.1 0\n", {41000, 41077, 40500}, std::nullopt, false, "198.51.100.1 0\n"},
      {"198.51.100.1 -3\n", {4500, 4500, 4500}, std::nullopt, false, "198.51.100.1 0\n"},  // equal ports: measured
      {"198.51.100.1 -3\n", {40100, 40102, 40104}, 2, false, "198.51.100.1 2\n"},
      {"junk", {41000, 41077, 40500}, std::nullopt, false, "198.51.100.1 0\n"},
  };
  for (const auto& c : cases) {
    Rig r;
    LogWatch log;
    r.dir.write("nat.state", c.stored);
    r.check(c.ports);
    EXPECT_EQ(r.st.nat_step, c.step) << c.stored;
    EXPECT_EQ(r.dir.read("nat.state"), c.file_after) << c.stored;
    EXPECT_EQ(log.has("NAT check: keeping the step -3 measured before on this address (a STUN server still had an "
                      "old mapping for us)"),
              c.kept);
    EXPECT_EQ(r.nat_status().ends_with(" [kept the step -3 measured before: predictable]"), c.kept) << r.nat_status();
  }
}

// Fault: one answer wrote nat.state with step 0 and dropped the measured step.
TEST(StunSteps, OneAnswerClassifiesNothingAndKeepsTheStep) {
  Rig r;
  r.check({40100, 40101, 40102});
  ASSERT_EQ(r.st.nat_step, 1);
  r.st.presence_dirty = false;
  r.check({40150, 0, 0});
  EXPECT_EQ(r.st.nat_step, 1);
  EXPECT_FALSE(r.st.presence_dirty);
  EXPECT_EQ(r.dir.read("nat.state"), "198.51.100.1 1\n");
  EXPECT_EQ(r.nat_status(), "only 1 of 3 STUN servers answered; cannot classify (add servers to nat_check)");
  // A single answer from another address says the step no longer holds.
  r.check({40150, 0, 0}, "198.51.100.50");
  EXPECT_EQ(r.st.nat_step, std::nullopt);
  EXPECT_EQ(r.dir.read("nat.state"), "198.51.100.1 1\n");
}

TEST(StunSteps, DispatchOrderAndDrops) {
  Rig r(true);
  nat_check_step(r.st, r.now);
  const auto req = r.sent_to(SERVERS[1].addr).back();
  // A NAT-check id with another type falls through; it is no keepalive or TURN answer either.
  r.deliver(req, ep("198.51.100.1:1"), SERVERS[1].addr, 0x0111);
  EXPECT_FALSE(r.st.running_nat_check->results[1].mapped);
  // Garbage and strangers are dropped.
  dispatch_stun_datagram(r.st, StunDatagram{TURN, Bytes{1, 2, 3}}, r.now);
  dispatch_stun_datagram(r.st, StunDatagram{ep("10.0.0.1:3478"), stun_encode(0x0103, TransactionId{}, {})}, r.now);
  EXPECT_FALSE(r.st.turn_client->relayed);
}

TEST(StunSteps, RelayGlueBindsPeersAndReportsTheRelay) {
  Rig r(true);
  const Endpoint peer_relay = ep("203.0.113.1:49170");
  PeerInfo info;
  info.name = "far";
  info.relay = peer_relay;
  auto peer = std::make_shared<Peer>(0x22222222, DeviceId{}, SessionId{}, Key32{}, info, 0, 0);
  r.st.engine_shared->peers.peers[0x22222222] = peer;
  turn_maintenance_step(r.st, r.now);
  auto alloc = r.sent_to(TURN).back();
  ASSERT_EQ(alloc.type, TURN_ALLOCATE);
  auto x = stun_xor_address_value(ep("203.0.113.1:49160"));
  dispatch_stun_datagram(
      r.st,
      StunDatagram{TURN, stun_encode(0x0103, alloc.txid, std::vector<StunAttribute>{{TURN_ATTR_XOR_RELAYED_ADDRESS, Bytes(x.begin(), x.end())}})},
      r.now);
  EXPECT_EQ(r.st.relayed_addr, ep("203.0.113.1:49160"));
  EXPECT_EQ(status_snapshot(*r.st.net_status).relay, ep("203.0.113.1:49160"));
  EXPECT_TRUE(r.st.presence_dirty);
  auto bind = r.sent_to(TURN).back();
  ASSERT_EQ(bind.type, TURN_CHANNEL_BIND);
  dispatch_stun_datagram(r.st, StunDatagram{TURN, stun_encode(0x0109, bind.txid, {})}, r.now);
  {
    std::lock_guard lock(peer->link_mu);
    EXPECT_EQ(peer->link.relay_channel, 0x4000);
  }
  // A binding for an address that is no peer's relay (a public candidate) changes no channel.
  const Endpoint candidate = ep("198.51.100.2:40100");
  turn_channel_bind(*r.st.turn_client, [&](std::span<const uint8_t> d, const Endpoint& to) {
    r.sent->push_back(Sent{Bytes(d.begin(), d.end()), to});
  }, candidate, r.now);
  auto cbind = r.sent_to(TURN).back();
  dispatch_stun_datagram(r.st, StunDatagram{TURN, stun_encode(0x0109, cbind.txid, {})}, r.now);
  EXPECT_TRUE(r.st.turn_client->bindings.at(candidate).confirmed_at);
  {
    std::lock_guard lock(peer->link_mu);
    EXPECT_EQ(peer->link.relay_channel, 0x4000);
  }
  // Presence carries r=, the TURN server's view of us as a candidate, and w= lines.
  PresenceInput in;
  relay_presence_fields(r.st, in);
  EXPECT_EQ(in.relayed, ep("203.0.113.1:49160"));
  EXPECT_EQ(in.turn_mapped, std::nullopt);  // this server reported no mapped address
  EXPECT_TRUE(in.permissions.empty());      // the peer announced no step
  // Own permission once the public address and a step are known.
  r.st.public_addr = ep("198.51.100.1:40100");
  r.st.nat_step = 1;
  r.now += 1s;
  turn_maintenance_step(r.st, r.now);
  EXPECT_EQ(r.sent_to(TURN).back().type, TURN_CREATE_PERMISSION);
  const auto n = r.sent_to(TURN).size();
  r.now += 1s;
  turn_maintenance_step(r.st, r.now);
  EXPECT_EQ(r.sent_to(TURN).size(), n);
  // A reset forgets the relay; the exit step then has nothing to give back.
  turn_network_reset(r.st);
  EXPECT_FALSE(r.st.relayed_addr);
  EXPECT_FALSE(status_snapshot(*r.st.net_status).relay);
  turn_exit_step(r.st, r.now);
  EXPECT_EQ(r.sent_to(TURN).size(), n);
}

TEST(StunSteps, RelayOnlyPeerSilentAfterFourSeconds) {
  struct Case {
    const char* what;
    bool channel, direct;
    uint64_t last_rx;
    bool silent;
  };
  const uint64_t now = 100'000;
  const Case cases[] = {
      {"relay only, heard just now", true, false, now - 1000, false},
      {"relay only, heard four seconds ago", true, false, now - TURN_RELAY_SILENT_MS, false},
      {"relay only, silent longer", true, false, now - TURN_RELAY_SILENT_MS - 1, true},
      {"live direct path as well", true, true, now - 10'000, false},
      {"no relay channel", false, false, now - 10'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerTable table;
    auto peer = std::make_shared<Peer>(7, DeviceId{}, SessionId{}, Key32{}, PeerInfo{}, 0, 0);
    if (c.channel) peer->link.relay_channel = 0x4000;
    if (c.direct) {
      peer->link.direct = ep("198.51.100.2:4500");
      peer->link.last_direct_ms = now - 1000;
    }
    peer->last_rx_ms = c.last_rx;
    table.peers[7] = peer;
    EXPECT_EQ(relay_peer_silent(table, now), c.silent);
  }
}

TEST(StunSteps, DataIndicationGoesToTheRelayedPacketHandling) {
  Rig r(true);
  auto x = stun_xor_address_value(ep("203.0.113.1:49170"));
  // Not a peer packet: dropped by the handler without a crash.
  Bytes ind = stun_encode(TURN_DATA_INDICATION, TransactionId{},
                          std::vector<StunAttribute>{{TURN_ATTR_XOR_PEER_ADDRESS, Bytes(x.begin(), x.end())},
                                                     {TURN_ATTR_DATA, Bytes(40, 0x55)}});
  dispatch_stun_datagram(r.st, StunDatagram{TURN, ind}, r.now);
  EXPECT_TRUE(r.sent->empty());
}

TEST(StunSteps, SetStunErrorLogsOncePerChange) {
  SharedStatus s;
  LogWatch log;
  set_stun_error(s, "a");
  set_stun_error(s, "a");
  set_stun_error(s, "b");
  EXPECT_EQ(log.count_containing("a"), 1u);
  EXPECT_EQ(status_snapshot(s).stun_error, "b");
}

}  // namespace
}  // namespace tovmira
