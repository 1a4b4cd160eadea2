#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/linux/proc_net_tcp.hpp"
#include "platform/tcp_socket.hpp"

namespace tovmira {
namespace {

TEST(ProcNetTcp, ListenRowsOnly) {
  const char* text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:FD22 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
      "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
      "   2: 0201A8C0:0016 0501A8C0:C350 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n"
      "   3: 0201A8C0:16 00000000:0000 0A\n"
      "   4: 0201A8C0ZZ:0016 00000000:0000 0A\n"
      "   5: 0201A8C:00016 00000000:0000 0A\n"
      "garbage\n"
      "   6: 02014D0A:FD22 00000000:0000 0A";
  auto rows = parse_proc_net_tcp(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].address, (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(rows[0].port, 64802);
  EXPECT_EQ(rows[1].address, (std::array<uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ(rows[1].port, 8080);
  EXPECT_EQ(rows[2].address, (std::array<uint8_t, 4>{10, 77, 1, 2}));
  EXPECT_TRUE(parse_proc_net_tcp("").empty());
  EXPECT_TRUE(parse_proc_net_tcp("header only").empty());
}

TEST(ProcNetTcp, Ipv6Rows) {
  const char* text =
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000000000000:FD22 00000000000000000000000000000000:0000 0A 0 0\n"
      "   1: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 0A 0 0\n"
      "   2: 00000000000000000000000001000000:0277 00000000000000000000000000000000:0000 06 0 0\n"
      "   3: 0000000000000000000000000100000:0277 00000000000000000000000000000000:0000 0A 0 0\n";
  auto rows = parse_proc_net_tcp6(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].address, (std::array<uint8_t, 16>{}));
  EXPECT_EQ(rows[0].port, 64802);
  std::array<uint8_t, 16> loop{};
  loop[15] = 1;
  EXPECT_EQ(rows[1].address, loop);
  EXPECT_EQ(rows[1].port, 631);
}

TEST(ProcNetTcp, LiveTablesRead) {
  EXPECT_TRUE(tcp_listeners_v4().has_value());
}

}  // namespace
}  // namespace tovmira

namespace tovmira {
namespace {

TEST(ProcNetTcp, OwnersOfListenRows) {
  const char* text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:BACC 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 1 1 0\n"
      "   1: 00000000:BACC 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n"
      "   2: 0100007F:BACC 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n"
      "   3: 0100007F:BACC 00000000:0000 0A\n"
      "   4: 0100007F:BACC 00000000:0000 0A 00000000:00000000 00:00000000 00000000 99999999999 0\n";
  auto rows = parse_proc_net_tcp_owners(text, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].uid, 65534u);
  EXPECT_EQ(rows[0].port, 47820);
  EXPECT_EQ(rows[0].address[0], 127);
  EXPECT_FALSE(rows[0].v6);
  EXPECT_EQ(rows[0].inode, 1u);
  EXPECT_EQ(rows[1].uid, 0u);
  EXPECT_EQ(rows[1].inode, 2u);
  auto live = tcp_listener_owners();
  ASSERT_TRUE(live);
}

TEST(ProcNetTcp, PeerOfOneConnection) {
  // 127.0.0.1:47820 (BACC) <-> 127.0.0.1:40000 (9C40), both ends, and a listener.
  const char* v4 =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:BACC 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0100007F:BACC 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n"
      "   2: 0100007F:9C40 0100007F:BACC 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n"
      "   3: 0100007F:BACC 0100007F:9C41 06 00000000:00000000 00:00000000 00000000     0        0 0 1 0\n"
      "   4: 0200007F:BACC 0100007F:9C42 01 00000000:00000000 00:00000000 00000000     7        0 4 1 0\n"
      "   5: 0100007F:BACC 0100007F:9C43 01 00000000:00000000 00:00000000 00000000     8        0 5 1 0\n"
      "   6: 0100007F:BACC 0100007F:9C43 01 00000000:00000000 00:00000000 00000000     9        0 6 1 0\n"
      "   7: 0100007F:BACC 0100007F:9C44 01\n";
  const char* v6 =
      "  sl  local_address                         remote_address                        st tx rx tr rt uid\n"
      "   0: 0000000000000000FFFF00000100007F:BACC 0000000000000000FFFF00000100007F:9C45 01 0:0 0:0 0 33 0 9\n"
      "   1: 00000000000000000000000001000000:BACC 00000000000000000000000001000000:9C46 01 0:0 0:0 0 34 0 9\n";
  struct Case {
    const char* table;
    bool is_v6;
    uint16_t server, client;
    std::optional<uint32_t> uid;
  } cases[] = {
      {v4, false, 47820, 40000, 1000u},
      {v4, false, 40000, 47820, 0u},
      {v4, false, 47820, 0, std::nullopt},      // the listener is nobody's connection
      {v4, false, 47820, 40001, std::nullopt},  // a closing row may be left from an earlier connection
      {v4, false, 47820, 40002, std::nullopt},  // not 127.0.0.1
      {v4, false, 47820, 40003, std::nullopt},  // two owners
      {v4, false, 47820, 40004, std::nullopt},  // no uid
      {v4, false, 1, 2, std::nullopt},
      {v6, true, 47820, 40005, 33u},
      {v6, true, 47820, 40006, std::nullopt},  // ::1 is not the address the client dials
      {"", false, 47820, 40000, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(parse_proc_net_tcp_peer(c.table, c.is_v6, c.server, c.client), c.uid) << i;
  }
}

TEST(ProcNetTcp, PeerOfOurOwnConnection) {
  auto l = tcp_listen_loopback(0);
  ASSERT_TRUE(l);
  NetAddress to;
  parse_ip_literal("127.0.0.1", to);
  to.port = l->port();
  auto c = tcp_connect(to, std::chrono::seconds(2));
  ASSERT_TRUE(c);
  auto local = c->local_address();
  ASSERT_TRUE(local);
  auto peer = loopback_peer(l->port(), local->port);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, ::geteuid());
  EXPECT_EQ(peer->privileged, ::geteuid() == 0);
  EXPECT_FALSE(loopback_peer(l->port(), static_cast<uint16_t>(local->port + 1)));
}

}  // namespace
}  // namespace tovmira
