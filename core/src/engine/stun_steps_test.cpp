// The engine's STUN work on the test's clock: keepalive and its texts, the running NAT check
// with nat.state, the dispatch rules and the relay glue. Sends go to the probe sink.
#include "engine/stun_steps.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/peer_packet.hpp"
#include "fakes/log_watch.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/datadir.hpp"
#include "foundations/text.hpp"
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

TEST(StunSteps, ServersOnAPrivateLanGiveAddressesOfThatLan) {
  // Own servers at 192.168.77.x answer with our address on that LAN: it is ours.
  const Endpoint lan_stun = ep("192.168.77.254:3478"), second = ep("192.168.77.253:3478");
  Rig r;
  r.st.stun_server = lan_stun;
  r.st.nat_check_servers = {{"192.168.77.254:3478", lan_stun}, {"192.168.77.253:3478", second}};
  LogWatch log;
  stun_keepalive_step(r.st, r.now);
  r.deliver(r.sent_to(lan_stun).back(), ep("192.168.77.5:4500"), lan_stun);
  EXPECT_EQ(r.st.public_addr, ep("192.168.77.5:4500"));
  EXPECT_TRUE(status_snapshot(*r.st.net_status).stun_answered);
  nat_check_step(r.st, r.now);
  r.deliver(r.sent_to(lan_stun).back(), ep("192.168.77.5:4500"), lan_stun);
  r.deliver(r.sent_to(second).back(), ep("192.168.77.5:4500"), second);
  EXPECT_TRUE(r.st.running_nat_check->results[0].mapped);
  EXPECT_TRUE(r.st.running_nat_check->results[1].mapped);
  // Loopback is nobody's answer, and the log says what was dropped, once.
  r.st.keepalive_sent_at.reset();
  stun_keepalive_step(r.st, r.now);
  const auto req = r.sent_to(lan_stun).back();
  r.deliver(req, ep("127.0.0.1:4500"), lan_stun);
  r.st.keepalive_sent_at.reset();
  stun_keepalive_step(r.st, r.now);
  r.deliver(r.sent_to(lan_stun).back(), ep("127.0.0.1:4500"), lan_stun);
  EXPECT_EQ(r.st.public_addr, ep("192.168.77.5:4500"));
  EXPECT_EQ(log.count_containing("STUN server 192.168.77.254:3478 answered with 127.0.0.1:4500, which cannot be ours; "
                                 "ignored"),
            1u);
}

TEST(StunSteps, NewPublicAddressResetsOnlyForANewIp) {
  Rig r;
  // Each change is seen in the answers to two requests before it counts.
  auto answer_twice = [&](std::string_view mapped) {
    for (int i = 0; i < 2; ++i) {
      r.st.keepalive_sent_at.reset();
      stun_keepalive_step(r.st, r.now);
      r.deliver(r.sent_to(STUN).back(), ep(mapped), STUN);
    }
  };
  stun_keepalive_step(r.st, r.now);
  r.deliver(r.sent_to(STUN).back(), ep("198.51.100.1:4500"), STUN);
  r.st.nat_check_due = false;
  r.st.presence_dirty = false;
  answer_twice("198.51.100.1:4501");
  EXPECT_EQ(r.st.public_addr, ep("198.51.100.1:4501"));
  EXPECT_FALSE(r.st.nat_check_due);
  EXPECT_TRUE(r.st.presence_dirty);
  answer_twice("198.51.100.9:4501");
  EXPECT_TRUE(r.st.nat_check_due);  // partial reset
  EXPECT_EQ(r.st.public_addr, ep("198.51.100.9:4501"));
  EXPECT_TRUE(r.st.mqtt_tx->try_recv());  // reconnect
}

TEST(StunSteps, ForgedAndRepeatedStunAnswersAreRefused) {
  // An on-path sender sniffed one Binding request: its answers, from anywhere and many times.
  const Endpoint known = ep("198.51.100.1:4500");
  struct Case {
    const char* what;
    Endpoint from;
    std::optional<Endpoint> mapped;
    int answers;
    std::optional<Endpoint> public_after;  // none: the known address stays
    bool logged_as_not_ours = false;
  };
  for (const Case& c : std::vector<Case>{
           {"from the server, once: a change waits for a second request", STUN, ep("198.51.100.7:9999"), 1, {}},
           {"from the server, the same id 40 times", STUN, ep("198.51.100.7:9999"), 40, {}},
           {"from another address", ep("198.51.100.66:3478"), ep("198.51.100.7:9999"), 40, {}},
           {"port 0", STUN, ep("198.51.100.7:0"), 1, {}, true},
           {"a private address", STUN, ep("192.168.1.9:4500"), 1, {}, true},
           {"carrier-grade NAT space", STUN, ep("100.64.0.9:4500"), 1, {}, true},
           {"0.0.0.0", STUN, ep("0.0.0.0:4500"), 1, {}, true},
       }) {
    Rig r;
    stun_keepalive_step(r.st, r.now);
    r.deliver(r.sent_to(STUN).back(), known, STUN);
    while (r.st.mqtt_tx->try_recv()) {
    }
    LogWatch log;
    r.st.keepalive_sent_at.reset();
    stun_keepalive_step(r.st, r.now);
    const auto req = r.sent_to(STUN).back();
    for (int i = 0; i < c.answers; ++i) r.deliver(req, c.mapped, c.from);
    EXPECT_EQ(r.st.public_addr, c.public_after.value_or(known)) << c.what;
    EXPECT_FALSE(r.st.mqtt_tx->try_recv()) << c.what;  // no reconnect
    EXPECT_EQ(log.count_containing("STUN: public address"), 0u) << c.what;
    if (c.logged_as_not_ours) {
      EXPECT_TRUE(log.has(strf("STUN server 203.0.113.1:3478 answered with {}, which cannot be ours; ignored",
                               to_string(*c.mapped))))
          << c.what;
    }
  }
  // The NAT check takes one answer per server, from that server.
  Rig r;
  nat_check_step(r.st, r.now);
  const auto req = r.sent_to(SERVERS[1].addr).back();
  r.deliver(req, ep("198.51.100.1:1111"), ep("198.51.100.66:3478"));
  EXPECT_FALSE(r.st.running_nat_check->results[1].mapped);
  r.deliver(req, ep("198.51.100.1:2222"), SERVERS[1].addr);
  r.deliver(req, ep("198.51.100.1:3333"), SERVERS[1].addr);
  EXPECT_EQ(r.st.running_nat_check->results[1].mapped, ep("198.51.100.1:2222"));
}

// The test stands in for the resolver thread: it takes the requests and answers them.
struct Names {
  ServerLookups& l;
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    while (auto t = l.requests->try_recv()) out.push_back(*t);
    return out;
  }
  void answer(const std::string& text, std::optional<Endpoint> addr) { l.answers->send(LookupAnswer{text, addr}); }
};
Names names_of(EngineState& st) {
  st.lookups.requests = make_channel<std::string>();
  st.lookups.answers = make_channel<LookupAnswer>();
  return Names{st.lookups};
}

TEST(StunSteps, UnresolvableStunServerIsRetriedEvery15s) {
  Rig r;
  LogWatch log;
  Names names = names_of(r.st);
  r.st.stun_server.reset();
  r.st.stun_host = "stun.invalid";
  follow_server_name(r.st.lookups, r.st.stun_host);
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(names.asked(), std::vector<std::string>{"stun.invalid"});
  names.answer("stun.invalid", std::nullopt);
  take_lookup_answers(r.st, r.now);
  EXPECT_EQ(status_snapshot(*r.st.net_status).stun_error, "cannot resolve STUN server stun.invalid");
  stun_keepalive_step(r.st, r.now);
  EXPECT_TRUE(r.sent->empty());
  r.now += 14s;
  server_lookup_step(r.st, r.now);
  EXPECT_TRUE(names.asked().empty());
  r.now += 1s;
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(names.asked().size(), 1u);
  names.answer("stun.invalid", std::nullopt);
  take_lookup_answers(r.st, r.now);
  EXPECT_EQ(log.count_containing("cannot resolve STUN server"), 1u);
  // A network change asks again at once; the answer clears the text and STUN starts.
  lookup_unresolved_now(r.st.lookups);
  r.now += 1s;
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(names.asked().size(), 1u);
  names.answer("stun.invalid", STUN);
  take_lookup_answers(r.st, r.now);
  EXPECT_EQ(r.st.stun_server, STUN);
  EXPECT_EQ(status_snapshot(*r.st.net_status).stun_error, "");
  stun_keepalive_step(r.st, r.now);
  EXPECT_EQ(r.sent_to(STUN).size(), 1u);
}

TEST(StunSteps, ALookupThatHangsIsReportedAndNotAskedTwice) {
  Rig r;
  Names names = names_of(r.st);
  r.st.stun_server.reset();
  r.st.stun_host = "stun.slow";
  follow_server_name(r.st.lookups, r.st.stun_host);
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(names.asked().size(), 1u);
  lookup_unresolved_now(r.st.lookups);  // a network change meanwhile
  r.now += 4s;
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(status_snapshot(*r.st.net_status).stun_error, "");
  r.now += 1s;
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(status_snapshot(*r.st.net_status).stun_error, "cannot resolve STUN server stun.slow");
  r.now += 30s;
  server_lookup_step(r.st, r.now);
  EXPECT_TRUE(names.asked().empty());  // the first lookup still runs
}

TEST(StunSteps, TurnServerThatResolvesLateStartsTheRelay) {
  Rig r;
  LogWatch log;
  Names names = names_of(r.st);
  r.st.turn_host = "turn.late";
  r.st.turn_user = "alice";
  r.st.turn_pass = "pwA";
  follow_server_name(r.st.lookups, r.st.turn_host);
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(names.asked(), std::vector<std::string>{"turn.late"});
  names.answer("turn.late", std::nullopt);
  take_lookup_answers(r.st, r.now);
  EXPECT_FALSE(r.st.turn_client);
  EXPECT_EQ(status_snapshot(*r.st.net_status).lookup_error, "cannot resolve turn.late");
  EXPECT_TRUE(log.has("cannot resolve turn.late"));
  r.now += 15s;
  server_lookup_step(r.st, r.now);
  ASSERT_EQ(names.asked().size(), 1u);
  names.answer("turn.late", TURN);
  take_lookup_answers(r.st, r.now);
  ASSERT_TRUE(r.st.turn_client);
  EXPECT_EQ(r.st.turn_client->user, "alice");
  EXPECT_EQ(r.st.engine_shared->turn_server(), TURN);
  EXPECT_EQ(status_snapshot(*r.st.net_status).lookup_error, "");
  turn_maintenance_step(r.st, r.now);
  ASSERT_FALSE(r.sent_to(TURN).empty());
  EXPECT_EQ(r.sent_to(TURN).back().type, TURN_ALLOCATE);
  // No word from the server for a while: its name is looked up again (15 s after the last).
  for (int i = 0; i < 15; ++i) {
    r.now += 1s;
    turn_maintenance_step(r.st, r.now);
    server_lookup_step(r.st, r.now);
  }
  EXPECT_EQ(names.asked(), std::vector<std::string>{"turn.late"});
  // It moved: the client follows it to the new address.
  const Endpoint moved = ep("203.0.113.7:3478");
  names.answer("turn.late", moved);
  take_lookup_answers(r.st, r.now);
  EXPECT_EQ(r.st.turn_client->server, moved);
  EXPECT_EQ(r.st.engine_shared->turn_server(), moved);
}

TEST(StunSteps, NatCheckStartsOnceTwoNamesResolve) {
  Rig r;
  Names names = names_of(r.st);
  r.st.nat_check_servers.clear();
  r.st.nat_check_names = {"203.0.113.1:3478", "s2.late", "s3.late"};
  for (const auto& n : r.st.nat_check_names) follow_server_name(r.st.lookups, n);
  apply_server_addresses(r.st);
  EXPECT_EQ(r.st.nat_check_servers.size(), 1u);  // the literal counts at once
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(names.asked(), (std::vector<std::string>{"s2.late", "s3.late"}));
  names.answer("s2.late", std::nullopt);
  names.answer("s3.late", std::nullopt);
  take_lookup_answers(r.st, r.now);
  nat_check_step(r.st, r.now);
  EXPECT_FALSE(r.st.running_nat_check);
  EXPECT_EQ(status_snapshot(*r.st.net_status).lookup_error, "cannot resolve s2.late");
  r.now += 15s;
  server_lookup_step(r.st, r.now);
  EXPECT_EQ(names.asked().size(), 2u);
  names.answer("s3.late", SERVERS[2].addr);
  take_lookup_answers(r.st, r.now);
  EXPECT_EQ(status_snapshot(*r.st.net_status).lookup_error, "");  // two servers: the check can run
  nat_check_step(r.st, r.now);
  ASSERT_TRUE(r.st.running_nat_check);
  EXPECT_EQ(r.sent_to(SERVERS[2].addr).size(), 1u);
  // A server added while the check runs starts it afresh over the new list.
  names.answer("s2.late", SERVERS[1].addr);
  take_lookup_answers(r.st, r.now);
  EXPECT_EQ(r.st.nat_check_servers.size(), 3u);
  EXPECT_FALSE(r.st.running_nat_check);
  EXPECT_TRUE(r.st.nat_check_due);
}

TEST(StunSteps, ResolverThreadAnswersAndStops) {
  auto requests = make_channel<std::string>();
  auto answers = make_channel<LookupAnswer>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread t([&] {
    resolver_thread_main(requests, answers, stop, [](std::string_view text, uint16_t port) -> std::optional<Endpoint> {
      if (text == "known") return Endpoint{*parse_ipv4("192.0.2.1"), port};
      return std::nullopt;
    });
  });
  requests->send("known");
  requests->send("unknown");
  auto a = answers->recv_for(2s);
  auto b = answers->recv_for(2s);
  stop->store(true);
  t.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->text, "known");
  EXPECT_EQ(a->addr, ep("192.0.2.1:3478"));
  EXPECT_EQ(b->text, "unknown");
  EXPECT_FALSE(b->addr);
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
  r.deliver(r.sent_to(SERVERS[1].addr).back(), ep("198.51.100.1:40101"), SERVERS[1].addr);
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
  // Garbage is dropped; so is a stranger's answer to a transaction the client has open.
  dispatch_stun_datagram(r.st, StunDatagram{TURN, Bytes{1, 2, 3}}, r.now);
  turn_maintenance_step(r.st, r.now);
  const auto alloc = r.sent_to(TURN).back();
  ASSERT_EQ(alloc.type, TURN_ALLOCATE);
  auto x = stun_xor_address_value(ep("203.0.113.1:49160"));
  const Bytes success = stun_encode(0x0103, alloc.txid, std::vector<StunAttribute>{{TURN_ATTR_XOR_RELAYED_ADDRESS, Bytes(x.begin(), x.end())}});
  dispatch_stun_datagram(r.st, StunDatagram{ep("198.51.100.66:3478"), success}, r.now);
  EXPECT_FALSE(r.st.turn_client->relayed);
  dispatch_stun_datagram(r.st, StunDatagram{TURN, success}, r.now);
  EXPECT_EQ(r.st.turn_client->relayed, ep("203.0.113.1:49160"));  // the same answer from the server counts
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
  PeerInfo info;
  info.name = "far";
  auto peer = std::make_shared<Peer>(0x22222222, DeviceId{}, SessionId{}, Key32{}, info, 0, 0);
  r.st.engine_shared->peers.peers[0x22222222] = peer;
  // A packet with the peer's sender id that does not open: the handler counts it.
  Bytes packet(40, 0x55);
  put_u32(packet.data() + 1, 0x22222222);
  auto x = stun_xor_address_value(ep("203.0.113.9:40000"));
  Bytes ind = stun_encode(TURN_DATA_INDICATION, TransactionId{},
                          std::vector<StunAttribute>{{TURN_ATTR_XOR_PEER_ADDRESS, Bytes(x.begin(), x.end())},
                                                     {TURN_ATTR_DATA, packet}});
  // From anyone but the TURN server it goes nowhere.
  dispatch_stun_datagram(r.st, StunDatagram{ep("203.0.113.77:3478"), ind}, r.now);
  EXPECT_TRUE(r.st.ignored_probes.empty());
  dispatch_stun_datagram(r.st, StunDatagram{TURN, ind}, r.now);
  ASSERT_TRUE(r.st.ignored_probes.contains(0x22222222));
  EXPECT_EQ(r.st.ignored_probes.at(0x22222222).count, 1u);
  EXPECT_EQ(r.st.ignored_probes.at(0x22222222).reason, "not authentic");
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
