#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/loopback_peer.hpp"
#include "platform/tcp_socket.hpp"

namespace tovmira {
namespace {

TEST(LoopbackPeer, TableRows) {
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:BAAC 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 1\n"
      "   1: 0100007F:BAAC 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2\n"
      "   2: 0100007F:9C40 0100007F:BAAC 01 00000000:00000000 00:00000000 00000000     0        0 3\n"
      "   3: garbage\n";
  EXPECT_EQ(tcp_table_peer_uid(table, 0xBAAC, 0x9C40), 1000u);
  EXPECT_EQ(tcp_table_peer_uid(table, 0x9C40, 0xBAAC), 0u);
  EXPECT_FALSE(tcp_table_peer_uid(table, 0xBAAC, 0));  // the LISTEN row never counts
  EXPECT_FALSE(tcp_table_peer_uid(table, 1, 2));
  const char* v6 =
      "   0: 0000000000000000FFFF00000100007F:BAAC 0000000000000000FFFF00000100007F:9C40 01 0:0 0:0 0 33 0 1\n";
  EXPECT_EQ(tcp_table_peer_uid(v6, 0xBAAC, 0x9C40), 33u);
}

TEST(LoopbackPeer, FindsTheServerEndOfALiveConnection) {
  auto l = tcp_listen_loopback(0);
  ASSERT_TRUE(l);
  auto c = tcp_connect(NetAddress{false, {127, 0, 0, 1}, l->port()}, std::chrono::seconds(1));
  ASSERT_TRUE(c);
  const uint16_t mine = socket_local_port(c->native());
  ASSERT_NE(mine, 0);
  // Not accepted yet: the row already carries the listener's owner.
  EXPECT_EQ(loopback_peer_uid(l->port(), mine), ::geteuid());
}

}  // namespace
}  // namespace tovmira
