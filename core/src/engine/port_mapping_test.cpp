#include "engine/port_mapping.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine/engine_loop.hpp"
#include "engine/peer_packet.hpp"
#include "foundations/encoding.hpp"
#include "fakes/log_watch.hpp"
#include "fakes/temp_data_dir.hpp"
#include "platform/files.hpp"
#include "platform/udp_socket.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;
using testing::LogWatch;
using testing::TempDataDir;

constexpr Ipv4 LOOPBACK{0x7F000001};
constexpr uint16_t LOCAL_PORT = 40000;
const Ipv4 WAN = *parse_ipv4("11.0.0.1");

// A router on loopback that answers each request by a script: request bytes -> answers.
class ScriptedGateway {
 public:
  using Script = std::function<std::vector<Bytes>(const Bytes&)>;
  explicit ScriptedGateway(Script script, Ipv4 ip = LOOPBACK, uint16_t port = 0) : script_(std::move(script)) {
    sock_ = std::move(*UdpSocket::bind(ip, port));
    ip_ = ip;
    thread_ = std::thread([this] {
      std::array<uint8_t, 2048> buf;
      while (!done_) {
        auto got = sock_.recv_from(buf, 50ms);
        if (!got) continue;
        Bytes req(buf.begin(), buf.begin() + got->size);
        std::vector<Bytes> answers;
        {
          std::lock_guard lock(mu_);
          requests_.push_back(req);
          answers = script_(req);
        }
        for (const auto& a : answers) (void)sock_.send_to(a, got->from);
      }
    });
  }
  ~ScriptedGateway() {
    done_ = true;
    thread_.join();
  }
  uint16_t port() const { return *sock_.local_port(); }
  Ipv4 ip() const { return ip_; }
  std::vector<Bytes> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script script_;
  UdpSocket sock_;
  Ipv4 ip_;
  std::mutex mu_;
  std::vector<Bytes> requests_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The scripted routers' epoch: tests that move their clock on move it as far.
std::atomic<uint32_t> router_epoch{1000};
void router_runs_for(std::chrono::seconds d) { router_epoch += uint32_t(d.count()); }

Bytes natpmp_external_answer(uint16_t result, Ipv4 ext) {
  Bytes b(12, 0);
  b[1] = 128;
  put_u16(b.data() + 2, result);
  put_u32(b.data() + 8, ext.value);
  return b;
}
Bytes natpmp_map_answer(uint16_t result, uint16_t internal, uint16_t external, uint32_t lifetime) {
  Bytes b(16, 0);
  b[1] = 129;
  put_u16(b.data() + 2, result);
  put_u32(b.data() + 4, router_epoch);
  put_u16(b.data() + 8, internal);
  put_u16(b.data() + 10, external);
  put_u32(b.data() + 12, lifetime);
  return b;
}
// A PCP answer to `req` with its nonce (or another).
Bytes pcp_answer(const Bytes& req, uint8_t result, uint32_t lifetime, Endpoint ext, bool other_nonce = false) {
  Bytes b(60, 0);
  b[0] = 2;
  b[1] = 0x81;
  b[3] = result;
  put_u32(b.data() + 4, lifetime);
  put_u32(b.data() + 8, router_epoch);
  std::copy(req.begin() + 24, req.begin() + 36, b.begin() + 24);
  if (other_nonce) b[30] ^= 0x5a;
  b[36] = 17;
  put_u16(b.data() + 40, get_u16(req.data() + 40));
  put_u16(b.data() + 42, ext.port);
  b[54] = b[55] = 0xff;
  put_u32(b.data() + 56, ext.ip.value);
  return b;
}
// A NAT-PMP router granting `lifetime` at WAN:port asked.
ScriptedGateway::Script natpmp_router(uint32_t lifetime) {
  return [lifetime](const Bytes& r) -> std::vector<Bytes> {
    if (r.size() == 2 && r[0] == 0 && r[1] == 0) return {natpmp_external_answer(0, WAN)};
    if (r.size() == 12 && r[1] == 1) {
      const uint16_t want = get_u16(r.data() + 6);
      return {natpmp_map_answer(0, get_u16(r.data() + 4), want ? want : get_u16(r.data() + 4),
                                get_u32(r.data() + 8) ? lifetime : 0)};
    }
    return {};
  };
}
// A router that speaks only PCP: NAT-PMP gets PCP's unsupported-version answer.
ScriptedGateway::Script pcp_router(uint32_t lifetime) {
  return [lifetime](const Bytes& r) -> std::vector<Bytes> {
    if (r.size() >= 1 && r[0] == 0) return {Bytes{2, 0x80, 0, 1}};
    if (r.size() == 60 && r[0] == 2) {
      const uint16_t want = get_u16(r.data() + 42);
      return {pcp_answer(r, 0, get_u32(r.data() + 4) ? lifetime : 0, Endpoint{WAN, want ? want : LOCAL_PORT})};
    }
    return {};
  };
}

struct Mapper {
  TempDataDir dir;
  PortMapper m;
  MappingSender rx = make_channel<std::optional<Endpoint>>();
  Mapper(uint16_t server_port, std::function<std::optional<Ipv4>()> gateway) {
    m.tx = rx;
    m.stop = std::make_shared<std::atomic<bool>>(false);
    m.local_port = LOCAL_PORT;
    m.server_port = server_port;
    m.state_path = dir.file("portmap.state");
    m.gateway = std::move(gateway);
  }
  std::string state() const { return dir.read("portmap.state"); }
};

TEST(PortMapping, RenewalAfterHalfTheLease) {
  EXPECT_EQ(renewal_after(120), 60s);
  EXPECT_EQ(renewal_after(600), 300s);
  EXPECT_EQ(renewal_after(30), 15s);  // before the lease ends, not at its end
  EXPECT_EQ(renewal_after(4000), 1800s);
  EXPECT_EQ(renewal_after(0), 15s);  // the floor between requests
  EXPECT_EQ(renewal_after(2), 15s);
  EXPECT_EQ(renewal_after(31), 15500ms);
}

TEST(PortMapping, LeaseOfZeroIsRenewedAtTheFloorAndLoggedOnce) {
  ScriptedGateway gw(natpmp_router(0));
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  LogWatch log;
  auto now = PortMapper::Clock::now();
  port_mapper_pass(t.m, now);
  ASSERT_TRUE(t.m.mapping);
  EXPECT_EQ(t.m.next_attempt, now + 15s);
  const std::size_t asked = gw.requests().size();
  for (int i = 0; i < 14; ++i) port_mapper_pass(t.m, now + std::chrono::seconds(i + 1));
  EXPECT_EQ(gw.requests().size(), asked);  // nothing between
  router_runs_for(15s);
  port_mapper_pass(t.m, now + 15s);
  EXPECT_GT(gw.requests().size(), asked);
  EXPECT_EQ(log.count_containing("too short to keep the port open"), 1u);
  EXPECT_TRUE(log.has("port mapping: the router grants a lease of 0 s, too short to keep the port open"));
}

TEST(PortMapping, NatPmpGrantIsTheLeaseAndRenewedAfterHalf) {
  ScriptedGateway gw(natpmp_router(120));
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  LogWatch log;
  const auto t0 = PortMapper::Clock::now();
  t.m.next_attempt = t0;
  port_mapper_pass(t.m, t0);
  ASSERT_TRUE(t.m.mapping);
  EXPECT_EQ(t.m.mapping->protocol, PortMapProtocol::NatPmp);
  EXPECT_EQ(t.m.mapping->lease_s, 120u);
  EXPECT_TRUE(log.has("port mapping: NatPmp via 127.0.0.1 opened 11.0.0.1:40000 -> local UDP 40000 (lease 120 s)"));
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(Endpoint{WAN, 40000}));
  EXPECT_EQ(t.state(), "v1 natpmp 127.0.0.1 40000 11.0.0.1:40000 000000000000000000000000\n");
  EXPECT_EQ(t.m.next_attempt, t0 + 60s);
  const std::size_t asked = gw.requests().size();
  port_mapper_pass(t.m, t0 + 59s);
  EXPECT_EQ(gw.requests().size(), asked);
  router_runs_for(60s);
  port_mapper_pass(t.m, t0 + 60s);
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), asked + 2);
  EXPECT_EQ(get_u16(reqs.back().data() + 6), 40000);  // suggests the port it holds
  EXPECT_EQ(get_u32(reqs.back().data() + 8), 600u);
  EXPECT_FALSE(t.rx->try_recv());  // same address: nothing new for the engine
  EXPECT_EQ(t.m.next_attempt, t0 + 120s);

  // Stop removes it: a lifetime-0 request for our port, the line, no state file.
  LogWatch stop_log;
  port_mapper_finish(t.m);
  reqs = gw.requests();
  EXPECT_EQ(get_u32(reqs.back().data() + 8), 0u);
  EXPECT_EQ(get_u16(reqs.back().data() + 4), LOCAL_PORT);
  EXPECT_TRUE(stop_log.has("port mapping: removed 11.0.0.1:40000"));
  EXPECT_FALSE(std::filesystem::exists(t.dir.file("portmap.state")));
}

TEST(PortMapping, PcpOnlyRouterKeepsItsNonce) {
  ScriptedGateway gw(pcp_router(30));
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  EXPECT_EQ(natpmp_map_udp(gw.ip(), LOCAL_PORT, 0, 600, MapControl{gw.port()}).error(),
            "router speaks PCP, not NAT-PMP");
  LogWatch log;
  const auto t0 = PortMapper::Clock::now();
  port_mapper_pass(t.m, t0);
  ASSERT_TRUE(t.m.mapping);
  EXPECT_EQ(t.m.mapping->protocol, PortMapProtocol::Pcp);
  EXPECT_TRUE(log.has("port mapping: Pcp via 127.0.0.1 opened 11.0.0.1:40000 -> local UDP 40000 (lease 30 s)"));
  EXPECT_EQ(log.count_containing("NAT-PMP"), 0u);
  EXPECT_EQ(t.m.next_attempt, t0 + 15s);
  const PcpNonce nonce = t.m.mapping->nonce;
  EXPECT_NE(nonce, PcpNonce{});
  const std::size_t asked = gw.requests().size();
  router_runs_for(15s);
  port_mapper_pass(t.m, t0 + 15s);
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), asked + 1);  // straight to PCP
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), reqs.back().begin() + 24));
  EXPECT_EQ(t.m.mapping->nonce, nonce);
  EXPECT_EQ(get_u16(reqs.back().data() + 42), 40000);
  EXPECT_EQ(t.state(), "v1 pcp 127.0.0.1 40000 11.0.0.1:40000 " + hex_encode(nonce) + "\n");
}

TEST(PortMapping, PcpNonceOutlivesARouteBlip) {
  // As RFC 6887 routers do: a MAP for a held mapping under another nonce is NOT_AUTHORIZED.
  auto held = std::make_shared<std::optional<Bytes>>();
  ScriptedGateway gw([held, inner = pcp_router(600)](const Bytes& r) -> std::vector<Bytes> {
    if (r.size() == 60 && r[0] == 2) {
      Bytes nonce(r.begin() + 24, r.begin() + 36);
      if (!*held) *held = nonce;
      if (**held != nonce) return {pcp_answer(r, 2, 0, Endpoint{})};
    }
    return inner(r);
  });
  std::optional<Ipv4> route = gw.ip();
  Mapper t(gw.port(), [&] { return route; });
  LogWatch log;
  const auto t0 = PortMapper::Clock::now();
  port_mapper_pass(t.m, t0);
  ASSERT_TRUE(t.m.mapping);
  const PcpNonce nonce = t.m.mapping->nonce;
  route.reset();  // Wi-Fi drops: the mapping is forgotten
  port_mapper_pass(t.m, t0 + 6s);
  EXPECT_FALSE(t.m.mapping);
  route = gw.ip();
  port_mapper_pass(t.m, t0 + 66s);  // the retry after a failure
  ASSERT_TRUE(t.m.mapping);
  EXPECT_EQ(t.m.mapping->nonce, nonce);
  EXPECT_EQ(log.count_containing("not authorized"), 0u);
  EXPECT_EQ(t.state(), "v1 pcp 127.0.0.1 40000 11.0.0.1:40000 " + hex_encode(nonce) + "\n");
}

TEST(PortMapping, RouterRestartByEpoch) {
  const auto t = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    uint32_t before;
    std::chrono::seconds elapsed;
    uint32_t now;
    bool restarted;
  };
  for (const Case& c : std::vector<Case>{
           {1000, 60s, 1060, false},  // on time
           {1000, 60s, 1051, false},  // 7/8 of the time and 2 s of slack: 1000 + 52 - 2
           {1000, 60s, 1049, true},   // slower than 7/8 of the time
           {1000, 0s, 999, false},    // one second back: answers crossing
           {1000, 0s, 998, true},
           {1000, 5s, 0, true},       // a reboot: the epoch starts over
           {0, 3s, 3, false},
       }) {
    EXPECT_EQ(router_restarted(RouterEpoch{c.before, t}, c.now, t + c.elapsed), c.restarted)
        << c.before << " +" << c.elapsed.count() << " s -> " << c.now;
  }
}

TEST(PortMapping, AnnouncementsAreReadFromBothProtocols) {
  Bytes natpmp(12, 0);
  natpmp[1] = 128;
  put_u32(natpmp.data() + 4, 77);
  EXPECT_EQ(parse_router_announcement(natpmp), 77u);
  Bytes pcp(24, 0);
  pcp[0] = 2;
  pcp[1] = 0x80;
  put_u32(pcp.data() + 8, 5);
  EXPECT_EQ(parse_router_announcement(pcp), 5u);
  pcp[3] = 1;  // a failure result announces nothing
  EXPECT_FALSE(parse_router_announcement(pcp));
  EXPECT_FALSE(parse_router_announcement(ByteView(natpmp.data(), 11)));
  EXPECT_FALSE(parse_router_announcement(ByteView(pcp.data(), 23)));
}

TEST(PortMapping, RestartedRouterIsMappedAgainAndTheAddressAnnouncedAnew) {
  router_epoch = 1000;
  ScriptedGateway gw(natpmp_router(600));
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  t.m.announcements = std::move(*UdpSocket::bind(LOOPBACK, 0));
  const Endpoint listener{LOOPBACK, *t.m.announcements->local_port()};
  LogWatch log;
  const auto t0 = PortMapper::Clock::now();
  port_mapper_pass(t.m, t0);
  ASSERT_TRUE(t.rx->try_recv());
  const std::size_t asked = gw.requests().size();
  Bytes pcp_announce(24, 0);
  pcp_announce[0] = 2;
  pcp_announce[1] = 0x80;
#ifndef _WIN32  // Wine's loopback has only 127.0.0.1
  // An announcement from another address is not the router's.
  auto stranger = std::move(*UdpSocket::bind(*parse_ipv4("127.0.0.2"), 0));
  (void)stranger.send_to(pcp_announce, listener);
#endif
  // The router's own, with a later epoch, says nothing new.
  auto router = std::move(*UdpSocket::bind(LOOPBACK, 0));
  Bytes on_time = pcp_announce;
  put_u32(on_time.data() + 8, router_epoch + 10);
  (void)router.send_to(on_time, listener);
  std::this_thread::sleep_for(50ms);
  port_mapper_pass(t.m, t0 + 10s);
  EXPECT_EQ(gw.requests().size(), asked);
  EXPECT_EQ(log.count_containing("restarted"), 0u);
  // It restarts: epoch 0. The router is asked once the request floor has passed, and its
  // answer tells the restart.
  router_epoch = 0;
  (void)router.send_to(pcp_announce, listener);
  std::this_thread::sleep_for(50ms);
  port_mapper_pass(t.m, t0 + 12s);
  EXPECT_EQ(gw.requests().size(), asked);
  port_mapper_pass(t.m, t0 + MAP_REQUEST_FLOOR);
  EXPECT_GT(gw.requests().size(), asked);
  EXPECT_TRUE(log.has("port mapping: router 127.0.0.1 restarted (its epoch went from 1000 to 0 s); mapping again"));
  // The same address, announced anew so that presence goes out again.
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(std::optional<Endpoint>()));
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(Endpoint{WAN, 40000}));
  EXPECT_EQ(t.m.next_attempt, t0 + MAP_REQUEST_FLOOR + 300s);
  router_epoch = 1000;
}

// Anyone on the LAN can send announcements with the gateway's address. Each forged restart
// only makes the router be asked, at most once a request floor; the router's answers carry
// its true epoch, so nothing restarts, nothing is announced anew and nothing is logged.
TEST(PortMapping, ForgedAnnouncementsOnlyMakeTheRouterBeAskedOnceAFloor) {
  struct Case {
    const char* what;
    bool router_restarts;  // the router really restarts before the flood
    bool to_us_alone;       // sent to our address, where the system tells (Linux)
    std::size_t exchanges;  // NAT-PMP request pairs in the 20 s
    std::size_t restart_lines;
  } cases[] = {
      {"forged, the router runs on", false, false, 1, 0},
      {"the router did restart", true, false, 1, 1},
#ifndef _WIN32
      {"forged, sent to us alone", false, true, 0, 0},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    router_epoch = 1000;
    ScriptedGateway gw(natpmp_router(600));
    Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
    // A socket of the multicast kind tells each datagram's destination; a plain one does not.
    t.m.announcements = std::move(c.to_us_alone ? *UdpSocket::bind_shared_multicast(0, ALL_HOSTS)
                                                : *UdpSocket::bind(LOOPBACK, 0));
    const Endpoint listener{LOOPBACK, *t.m.announcements->local_port()};
    auto forger = std::move(*UdpSocket::bind(LOOPBACK, 0));  // the gateway's address
    LogWatch log;
    const auto t0 = PortMapper::Clock::now();
    port_mapper_pass(t.m, t0);
    ASSERT_TRUE(t.rx->try_recv());
    const std::size_t asked = gw.requests().size();
    if (c.router_restarts) router_epoch = 3;
    Bytes announce(12, 0);
    announce[1] = 128;  // epoch 0
    // 200 at 10 a second, the router's clock running along.
    for (int i = 1; i <= 200; ++i) {
      (void)forger.send_to(announce, listener);
      if (i % 10 == 0) {
        router_runs_for(1s);
        std::this_thread::sleep_for(5ms);
      }
      port_mapper_pass(t.m, t0 + std::chrono::milliseconds(100 * i));
    }
    EXPECT_EQ(gw.requests().size() - asked, 2 * c.exchanges);
    EXPECT_EQ(log.count_containing("restarted"), c.restart_lines);
    std::size_t announced = 0;
    while (t.rx->try_recv()) ++announced;
    EXPECT_EQ(announced, c.router_restarts ? 2u : 0u);
  }
  router_epoch = 1000;
}

// A router that keeps restarting is mapped again each time; the line comes once a minute.
TEST(PortMapping, RestartLineAtMostOnceAMinute) {
  router_epoch = 1000;
  ScriptedGateway gw(natpmp_router(600));
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  t.m.announcements = std::move(*UdpSocket::bind(LOOPBACK, 0));
  const Endpoint listener{LOOPBACK, *t.m.announcements->local_port()};
  auto router = std::move(*UdpSocket::bind(LOOPBACK, 0));
  Bytes announce(12, 0);
  announce[1] = 128;
  LogWatch log;
  const auto t0 = PortMapper::Clock::now();
  port_mapper_pass(t.m, t0);
  std::size_t mapped_again = 0;
  for (int round = 1; round <= 5; ++round) {  // a restart every 15 s
    router_epoch = 0;
    (void)router.send_to(announce, listener);
    std::this_thread::sleep_for(20ms);
    const auto at = t0 + round * MAP_REQUEST_FLOOR;
    port_mapper_pass(t.m, at - 1s);
    port_mapper_pass(t.m, at);
    while (auto r = t.rx->try_recv())
      if (*r) ++mapped_again;
  }
  EXPECT_EQ(mapped_again, 1u + 5u);  // the first mapping and each restart
  EXPECT_EQ(log.count_containing("restarted"), 2u);  // at 15 s and at 75 s
  router_epoch = 1000;
}

TEST(PortMapping, RenewalThatFindsTheEpochBehindAnnouncesAgain) {
  router_epoch = 1000;
  ScriptedGateway gw(natpmp_router(600));
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  LogWatch log;
  const auto t0 = PortMapper::Clock::now();
  port_mapper_pass(t.m, t0);
  ASSERT_TRUE(t.rx->try_recv());
  router_epoch = 20;  // it restarted 20 s ago, unseen
  port_mapper_pass(t.m, t0 + 300s);
  EXPECT_TRUE(log.has("port mapping: router 127.0.0.1 restarted (its epoch went from 1000 to 20 s); mapping again"));
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(std::optional<Endpoint>()));
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(Endpoint{WAN, 40000}));
  router_epoch = 1000;
}

TEST(PortMapping, ExternalPortZeroIsRefused) {
  ScriptedGateway gw([](const Bytes& r) -> std::vector<Bytes> {
    if (r.size() == 2) return {natpmp_external_answer(0, WAN)};
    if (r.size() == 12) return {natpmp_map_answer(0, get_u16(r.data() + 4), 0, 600)};
    return {};
  });
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  LogWatch log;
  port_mapper_pass(t.m, PortMapper::Clock::now());
  EXPECT_FALSE(t.m.mapping);
  EXPECT_TRUE(log.has("port mapping: router 127.0.0.1 granted external port 0"));
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(std::optional<Endpoint>()));
  EXPECT_EQ(log.count_containing("peers can reach us"), 0u);
  // The engine's side refuses it too.
  EngineState st;
  st.net_status = std::make_shared<SharedStatus>();
  st.router_mapping = Endpoint{WAN, 0};
  st.public_addr = Endpoint{WAN, 40000};
  evaluate_port_mapping(st);
  EXPECT_FALSE(st.open_addr);
}

TEST(PortMapping, RefusalTexts) {
  struct Case {
    ScriptedGateway::Script script;
    bool pcp;
    std::string want;
  };
  const Case cases[] = {
      {[](const Bytes& r) -> std::vector<Bytes> {
         if (r.size() == 2) return {natpmp_external_answer(0, WAN)};
         return {natpmp_map_answer(2, LOCAL_PORT, 0, 0)};
       },
       false, "NAT-PMP is disabled on the router"},
      {[](const Bytes&) -> std::vector<Bytes> { return {natpmp_external_answer(3, Ipv4{})}; }, false,
       "NAT-PMP external address refused (code 3)"},
      {[](const Bytes& r) -> std::vector<Bytes> {
         if (r.size() == 2) return {natpmp_external_answer(0, WAN)};
         return {natpmp_map_answer(4, LOCAL_PORT, 0, 0)};
       },
       false, "NAT-PMP mapping refused (code 4)"},
      {[](const Bytes& r) -> std::vector<Bytes> { return {pcp_answer(r, 2, 0, Endpoint{})}; }, true,
       "PCP: not authorized (port mapping disabled on the router)"},
      {[](const Bytes& r) -> std::vector<Bytes> { return {pcp_answer(r, 8, 0, Endpoint{})}; }, true,
       "PCP mapping refused (code 8)"},
  };
  for (const Case& c : cases) {
    ScriptedGateway gw(c.script);
    const MapControl control{gw.port()};
    PcpNonce nonce{};
    nonce[0] = 1;
    auto r = c.pcp ? pcp_map_udp(gw.ip(), LOCAL_PORT, Endpoint{}, 600, nonce, control)
                   : natpmp_map_udp(gw.ip(), LOCAL_PORT, 0, 600, control);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(PortMapping, PcpAnswerWithAnotherNonceIsIgnored) {
  ScriptedGateway gw([](const Bytes& r) -> std::vector<Bytes> {
    return {pcp_answer(r, 0, 600, Endpoint{WAN, 1111}, true), pcp_answer(r, 0, 600, Endpoint{WAN, 2222})};
  });
  PcpNonce nonce{};
  nonce.fill(3);
  auto r = pcp_map_udp(gw.ip(), LOCAL_PORT, Endpoint{}, 600, nonce, MapControl{gw.port()});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->external, (Endpoint{WAN, 2222}));
}

TEST(PortMapping, StaleStateFromAPreviousRunIsRemoved) {
  ScriptedGateway gw(natpmp_router(600));
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  t.dir.write("portmap.state", "v1 natpmp 127.0.0.1 40000 203.0.113.5:40000 000000000000000000000000\n");
  LogWatch log;
  port_mapper_start(t.m);
  auto reqs = gw.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], natpmp_map_request(40000, 0, 0));
  EXPECT_TRUE(log.has("port mapping: removed 203.0.113.5:40000 left by a previous run"));
  EXPECT_FALSE(std::filesystem::exists(t.dir.file("portmap.state")));
}

TEST(PortMapping, BadStateFilesAreDeletedSilently) {
  const char* bad[] = {"",
                       "v1 natpmp 127.0.0.1 40000 203.0.113.5:40000\n",
                       "v2 natpmp 127.0.0.1 40000 203.0.113.5:40000 000000000000000000000000\n",
                       "v1 upnp 127.0.0.1 40000 203.0.113.5:40000 000000000000000000000000\n",
                       "v1 pcp 127.0.0.1 40000 203.0.113.5:40000 0000000000000000000000\n",
                       "v1 pcp 127.0.0.1 40000 203.0.113.5:40000 00000000000000000000000g\n",
                       "v1 pcp 127.0.0.1 70000 203.0.113.5:40000 000000000000000000000000\n",
                       "v1 pcp 127.0.0.1 40000 203.0.113.5 000000000000000000000000\n",
                       "v1 pcp 127.0.0.256 40000 203.0.113.5:40000 000000000000000000000000\n",
                       "v1  pcp 127.0.0.1 40000 203.0.113.5:40000 000000000000000000000000\n"};
  for (const char* line : bad) EXPECT_FALSE(parse_portmap_state(line)) << line;
  ScriptedGateway gw(natpmp_router(600));
  Mapper t(gw.port(), [&] { return std::optional<Ipv4>(gw.ip()); });
  t.dir.write("portmap.state", bad[3]);
  LogWatch log;
  port_mapper_start(t.m);
  EXPECT_TRUE(gw.requests().empty());
  EXPECT_EQ(log.count_containing("port mapping"), 0u);
  EXPECT_FALSE(std::filesystem::exists(t.dir.file("portmap.state")));

  PortMapping m{PortMapProtocol::Pcp, WAN, 5, Endpoint{WAN, 6}, 0, PcpNonce{1, 2, 3}};
  EXPECT_EQ(parse_portmap_state(format_portmap_state(m)), m);
}

TEST(PortMapping, StopDuringAnUnansweredAttemptEndsQuickly) {
  ScriptedGateway silent([](const Bytes&) { return std::vector<Bytes>{}; });
  auto stop = std::make_shared<std::atomic<bool>>(false);
  Mapper t(silent.port(), [&] { return std::optional<Ipv4>(silent.ip()); });
  t.m.stop = stop;
  std::atomic<bool> ended{false};
  std::thread th([&] {
    while (!stop->load()) port_mapper_pass(t.m, PortMapper::Clock::now());
    port_mapper_finish(t.m);
    ended = true;
  });
  std::this_thread::sleep_for(600ms);
  const auto at = std::chrono::steady_clock::now();
  stop->store(true);
  th.join();
  EXPECT_LT(std::chrono::steady_clock::now() - at, 500ms);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(t.m.mapping);
  EXPECT_FALSE(t.rx->try_recv());  // an abandoned attempt reports nothing
}

TEST(PortMapping, FailureSendsNoneOnceAndLogsEachTextOnce) {
  std::optional<Ipv4> route;
  Mapper t(1, [&] { return route; });
  LogWatch log;
  const auto t0 = PortMapper::Clock::now();
  port_mapper_pass(t.m, t0);
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(std::optional<Endpoint>()));
  EXPECT_EQ(t.m.next_attempt, t0 + 60s);
  port_mapper_pass(t.m, t0 + 60s);
  EXPECT_FALSE(t.rx->try_recv());
  EXPECT_EQ(log.count_containing("port mapping: no default gateway"), 1u);
}

TEST(PortMapping, ChangedGatewayForgetsTheMappingAndMapsAgain) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine's loopback has only 127.0.0.1 for a second router";
#endif
  ScriptedGateway a(natpmp_router(600));
  ScriptedGateway b(natpmp_router(600), *parse_ipv4("127.0.0.2"), a.port());
  std::optional<Ipv4> route = a.ip();
  Mapper t(a.port(), [&] { return route; });
  const auto t0 = PortMapper::Clock::now();
  port_mapper_pass(t.m, t0);
  ASSERT_TRUE(t.m.mapping);
  ASSERT_TRUE(t.rx->try_recv());
  route = b.ip();
  port_mapper_pass(t.m, t0 + 5s);  // not more than 5 s since the last check
  EXPECT_EQ(t.m.mapping->gateway, a.ip());
  const std::size_t asked_a = a.requests().size();
  port_mapper_pass(t.m, t0 + 5001ms);
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(std::optional<Endpoint>()));
  ASSERT_TRUE(t.m.mapping);
  EXPECT_EQ(t.m.mapping->gateway, b.ip());
  EXPECT_EQ(a.requests().size(), asked_a);  // nothing to the old router
  EXPECT_EQ(t.rx->try_recv(), std::optional<std::optional<Endpoint>>(Endpoint{WAN, 40000}));
  EXPECT_EQ(get_u16(b.requests().back().data() + 6), LOCAL_PORT);
}

// The engine's side: which mapping becomes the open address, and its remarks.
TEST(PortMapping, EvaluateRemarks) {
  EngineState st;
  st.net_status = std::make_shared<SharedStatus>();
  st.mapping_rx = make_channel<std::optional<Endpoint>>();
  auto feed = [&](std::optional<Endpoint> m) {
    st.mapping_rx->send(m);
    take_mapping_results(st);
  };
  LogWatch log;
  st.stun_server = parse_endpoint("203.0.113.1:3478");
  st.public_addr = parse_endpoint("11.0.0.1:5000");
  feed(parse_endpoint("11.0.0.1:40000"));
  EXPECT_EQ(st.open_addr, parse_endpoint("11.0.0.1:40000"));
  EXPECT_EQ(status_snapshot(*st.net_status).open, st.open_addr);
  EXPECT_TRUE(log.has("port mapping: peers can reach us directly at 11.0.0.1:40000"));
  st.presence_dirty = false;
  feed(parse_endpoint("11.0.0.1:40000"));
  EXPECT_EQ(log.count_containing("peers can reach us"), 1u);
  EXPECT_FALSE(st.presence_dirty);

  // Behind another NAT that keeps the port: its public address with the port.
  st.public_addr = parse_endpoint("12.0.0.9:40000");
  feed(parse_endpoint("192.168.1.1:40000"));
  EXPECT_TRUE(log.has("port mapping: router opened 192.168.1.1:40000 behind another NAT; the internet reaches it "
                      "as 12.0.0.9:40000 (port kept)"));
  EXPECT_EQ(st.open_addr, parse_endpoint("12.0.0.9:40000"));
  // ... that changes the port: none.
  st.public_addr = parse_endpoint("12.0.0.9:41234");
  feed(parse_endpoint("192.168.1.1:40000"));
  EXPECT_TRUE(log.has("port mapping: router opened 192.168.1.1:40000, but the internet sees us as 12.0.0.9:41234: "
                      "another NAT above the router changes the port, so peers cannot reach the open port"));
  EXPECT_FALSE(st.open_addr);
  EXPECT_FALSE(status_snapshot(*st.net_status).open);
  feed(parse_endpoint("192.168.1.1:40000"));
  EXPECT_EQ(log.count_containing("another NAT above the router"), 1u);
  // A private address is never announced; a lost mapping clears it.
  st.public_addr = parse_endpoint("100.64.0.1:40000");
  feed(parse_endpoint("100.64.0.1:40000"));
  EXPECT_FALSE(st.open_addr);
  // ... unless the STUN server is one of that realm: there the address is ours.
  st.stun_server = parse_endpoint("100.64.0.254:3478");
  feed(parse_endpoint("100.64.0.1:40000"));
  EXPECT_EQ(st.open_addr, parse_endpoint("100.64.0.1:40000"));
  st.stun_server = parse_endpoint("203.0.113.1:3478");
  st.public_addr = parse_endpoint("11.0.0.1:5000");
  feed(parse_endpoint("11.0.0.1:40000"));
  ASSERT_TRUE(st.open_addr);
  feed(std::nullopt);
  EXPECT_FALSE(st.open_addr);
  EXPECT_EQ(st.mapping_message, "");
}

}  // namespace
}  // namespace tovmira
