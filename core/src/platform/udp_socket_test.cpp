#include "platform/udp_socket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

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

// Whatever the system joins or splits, the receiver gets every packet of a batch whole and in
// order: runs of one size (one segmented send where the system can), a shorter one last, then
// packets of other sizes.
TEST(UdpSocket, BatchesArriveWholeAndInOrder) {
  auto a = UdpSocket::bind(LOOPBACK, 0);
  auto b = UdpSocket::bind(LOOPBACK, 0);
  ASSERT_TRUE(a && b);
  (void)b->enable_gro();
  std::vector<std::vector<uint8_t>> packets;
  for (std::size_t len : {1200u, 1200u, 1200u, 1200u, 700u, 90u, 1500u, 1500u, 3u})
    packets.emplace_back(len, uint8_t(packets.size() + 1));
  for (std::size_t i = 0; i < 70; ++i) packets.emplace_back(1000, uint8_t(0x80 + i));  // more than one send holds
  std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  auto sent = a->send_batch(views, Endpoint{LOOPBACK, *b->local_port()});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, packets.size());
  std::vector<std::vector<uint8_t>> got;
  std::vector<uint8_t> buf(65536);
  while (got.size() < packets.size()) {
    auto r = b->recv_from(buf, std::chrono::milliseconds(2000));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->from, (Endpoint{LOOPBACK, *a->local_port()}));
    const std::size_t step = r->segment ? r->segment : r->size;
    for (std::size_t at = 0; at < r->size; at += step)
      got.emplace_back(buf.begin() + long(at), buf.begin() + long(std::min(at + step, r->size)));
  }
  EXPECT_EQ(got, packets);
  EXPECT_EQ(*a->send_batch({}, Endpoint{LOOPBACK, *b->local_port()}), 0u);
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

namespace tovmira {
namespace {

TEST(UdpSocket, SendWithTtlArrivesAndLeavesTheSocketTtl) {
  auto a = UdpSocket::bind(Ipv4{0x7F000001}, 0);
  auto b = UdpSocket::bind(Ipv4{0x7F000001}, 0);
  ASSERT_TRUE(a && b);
  const auto before = a->ttl();
  ASSERT_TRUE(before);
  const uint8_t msg[] = {9, 8, 7};
  auto sent = a->send_to_ttl(msg, Endpoint{Ipv4{0x7F000001}, *b->local_port()}, 2);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, 3u);
  uint8_t buf[16];
  auto got = b->recv_from(buf, std::chrono::milliseconds(2000));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size, 3u);
  EXPECT_EQ(a->ttl(), before);
#ifndef _WIN32
  // The TTL it arrived with, as the receiver's IP_RECVTTL reports it; the next plain send has
  // the socket's own again.
  int r = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(r, 0);
  int on = 1;
  ASSERT_EQ(setsockopt(r, IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7F000001);
  ASSERT_EQ(::bind(r, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t sl = sizeof sa;
  ASSERT_EQ(getsockname(r, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  const Endpoint to{Ipv4{0x7F000001}, ntohs(sa.sin_port)};
  auto arrived_ttl = [r]() -> int {
    uint8_t data[16];
    alignas(cmsghdr) uint8_t control[64];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(r, &msg, 0) < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
        int ttl = 0;
        std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
        return ttl;
      }
    }
    return -1;
  };
  ASSERT_TRUE(a->send_to_ttl(msg, to, 2));
  EXPECT_EQ(arrived_ttl(), 2);
  ASSERT_TRUE(a->send_to(msg, to));
  EXPECT_EQ(arrived_ttl(), int(*before));
  ::close(r);
#endif
}

}  // namespace
}  // namespace tovmira
