// probe_nat_mappings against scripted STUN servers on two loopback addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/nat_check.hpp"
#include "platform/udp_socket.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

// Answers each Binding request after `skip` ignored ones: first a stray answer with another
// id and an error response with the right id, then the success with the source address.
struct ScriptedStun {
  UdpSocket sock;
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  int skip = 0;
  std::thread t;
  explicit ScriptedStun(Ipv4 ip, int skip_first) : sock(*UdpSocket::bind(ip, 0)), skip(skip_first) {
    t = std::thread([this] {
      std::array<uint8_t, 1500> buf{};
      while (!stop) {
        auto got = sock.recv_from(buf, 50ms);
        if (!got) continue;
        auto m = stun_decode(ByteView(buf.data(), got->size));
        if (!m || m->type != STUN_BINDING_REQUEST) continue;
        if (requests++ < skip) continue;
        auto xa = stun_xor_address_value(got->from);
        StunAttribute mapped{STUN_ATTR_XOR_MAPPED_ADDRESS, Bytes(xa.begin(), xa.end())};
        TransactionId other = m->txid;
        other[0] ^= 1;
        (void)sock.send_to(stun_encode(STUN_BINDING_SUCCESS, other, std::span(&mapped, 1)), got->from);
        (void)sock.send_to(stun_encode(0x0111, m->txid, {}), got->from);
        (void)sock.send_to(stun_encode(STUN_BINDING_SUCCESS, m->txid, std::span(&mapped, 1)), got->from);
      }
    });
  }
  ~ScriptedStun() {
    stop = true;
    t.join();
  }
  Endpoint addr() const { return Endpoint{*parse_ipv4("127.0.0.1"), *sock.local_port()}; }
};

TEST(NatProbeLinux, AnswersRetriesAndSilence) {
  ScriptedStun a(*parse_ipv4("127.0.0.1"), 0);
  ScriptedStun b(*parse_ipv4("127.0.0.2"), 2);  // answers the third send only
  auto silent = *UdpSocket::bind(*parse_ipv4("127.0.0.3"), 0);
  Endpoint b_addr{*parse_ipv4("127.0.0.2"), *b.sock.local_port()};
  Endpoint c_addr{*parse_ipv4("127.0.0.3"), *silent.local_port()};
  std::vector<NatCheckServer> servers = {{"a", a.addr()}, {"b", b_addr}, {"c", c_addr}};
  NatProbe p = probe_nat_mappings(servers);
  ASSERT_NE(p.local_port, 0);
  ASSERT_EQ(p.results.size(), 3u);
  EXPECT_EQ(p.results[0], (NatProbeResult{"a", Endpoint{*parse_ipv4("127.0.0.1"), p.local_port}}));
  EXPECT_EQ(p.results[1].name, "b");
  ASSERT_TRUE(p.results[1].mapped);
  EXPECT_EQ(p.results[1].mapped->port, p.local_port);
  EXPECT_EQ(p.results[2], (NatProbeResult{"c", std::nullopt}));
  EXPECT_EQ(b.requests.load(), 3);
  EXPECT_EQ(describe_nat(std::nullopt, p.local_port, p.results, 3).substr(0, 33),
            "endpoint-independent mapping: the");
}

}  // namespace
}  // namespace tovmira
