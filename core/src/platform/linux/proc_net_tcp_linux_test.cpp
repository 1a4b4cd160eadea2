#include <gtest/gtest.h>

#include "platform/linux/proc_net_tcp.hpp"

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
  EXPECT_EQ(rows[1].uid, 0u);
  auto live = tcp_listener_owners();
  ASSERT_TRUE(live);
}

}  // namespace
}  // namespace tovmira
