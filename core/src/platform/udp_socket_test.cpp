#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

constexpr Ipv4 LOOPBACK{0x7F000001};

TEST(UdpSocket, SendReceiveOnLoopback) {
  auto a = UdpSocket::bind(LOOPBACK, 0);
  auto b = UdpSocket::bind(LOOPBACK, 0);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  auto pa = a->local_port();
  auto pb = b->local_port();
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(*pa, 0);
  const uint8_t msg[] = {1, 2, 3, 4, 5};
  auto sent = a->send_to(msg, Endpoint{LOOPBACK, *pb});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 5u);
  uint8_t buf[64];
  auto got = b->recv_from(buf, std::chrono::milliseconds(2000));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->size, 5u);
  EXPECT_EQ(got->from, (Endpoint{LOOPBACK, *pa}));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 5), std::vector<uint8_t>(msg, msg + 5));
}

TEST(UdpSocket, TimeOutAndClose) {
  auto s = UdpSocket::bind(LOOPBACK, 0);
  ASSERT_TRUE(s);
  uint8_t buf[16];
  auto begin = std::chrono::steady_clock::now();
  auto r = s->recv_from(buf, std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RecvErrorKind::timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(40));
  auto ttl = s->ttl();
  ASSERT_TRUE(ttl);
  EXPECT_TRUE(s->set_ttl(3));
  EXPECT_EQ(s->ttl(), 3u);
  EXPECT_TRUE(s->set_ttl(*ttl));
  EXPECT_TRUE(s->set_buffers(1 << 20));
  UdpSocket moved = std::move(*s);
  EXPECT_FALSE(s->is_open());
  EXPECT_TRUE(moved.is_open());
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_FALSE(moved.local_port());
  EXPECT_EQ(moved.recv_from(buf, std::chrono::milliseconds(0)).error().kind, RecvErrorKind::closed);
  EXPECT_FALSE(moved.send_to(buf, Endpoint{LOOPBACK, 9}));
}

TEST(UdpSocket, BindConflictIsAnError) {
  auto a = UdpSocket::bind(LOOPBACK, 0);
  ASSERT_TRUE(a);
  auto b = UdpSocket::bind(LOOPBACK, *a->local_port());
  ASSERT_FALSE(b);
  EXPECT_FALSE(b.error().empty());
}

}  // namespace
}  // namespace tovmira
