#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/udp_socket.hpp"

namespace tovmira {
namespace {

constexpr Ipv4 LOOPBACK{0x7F000001};

// A plain receiver that reports each datagram's IP TTL.
struct TtlReceiver {
  int fd = -1;
  uint16_t port = 0;
  TtlReceiver() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on);
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(LOOPBACK.value);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TtlReceiver() { ::close(fd); }
  // First byte and TTL of the next datagram; false on time-out.
  bool next(uint8_t& tag, int& ttl) {
    uint8_t buf[64];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(fd, &msg, 0) <= 0) return false;
    tag = buf[0];
    ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    return true;
  }
};

TEST(UdpSocketLinux, RoundTtlRidesOnEachDatagramWhileOtherSendsKeepTheDefault) {
  auto sock = UdpSocket::bind(LOOPBACK, 0);
  ASSERT_TRUE(sock);
  const uint32_t default_ttl = sock->ttl().value_or(0);
  ASSERT_EQ(default_ttl, 64u);
  TtlReceiver rx;
  const Endpoint to{LOOPBACK, rx.port};
  constexpr int N = 300;
  // Frames from another thread interleave with the probes on the one socket.
  std::thread frames([&] {
    const uint8_t f[] = {'F', 1, 2, 3};
    for (int i = 0; i < N; ++i) (void)sock->send_to(f, to);
  });
  const uint8_t p[] = {'P', 1, 2, 3};
  for (int i = 0; i < N; ++i) ASSERT_TRUE(sock->send_to_ttl(p, to, 2));
  frames.join();
  int probes = 0, others = 0;
  uint8_t tag = 0;
  int ttl = 0;
  while (probes + others < 2 * N && rx.next(tag, ttl)) {
    if (tag == 'P') {
      EXPECT_EQ(ttl, 2);
      ++probes;
    } else {
      EXPECT_EQ(ttl, 64);
      ++others;
    }
  }
  EXPECT_EQ(probes, N);
  EXPECT_EQ(others, N);
  EXPECT_EQ(sock->ttl(), 64u);
}

TEST(UdpSocketLinux, TheMulticastKindTellsWhereEachDatagramWent) {
  auto group = UdpSocket::bind_shared_multicast(0, Ipv4{0xE0000001});
  ASSERT_TRUE(group) << group.error();
  auto plain = UdpSocket::bind(Ipv4{0x7F000001}, 0);
  ASSERT_TRUE(plain);
  auto sender = UdpSocket::bind(Ipv4{0x7F000001}, 0);
  ASSERT_TRUE(sender);
  const uint8_t d[3] = {1, 2, 3};
  ASSERT_TRUE(sender->send_to(d, Endpoint{Ipv4{0x7F000002}, *group->local_port()}));
  ASSERT_TRUE(sender->send_to(d, Endpoint{Ipv4{0x7F000001}, *plain->local_port()}));
  std::array<uint8_t, 16> buf{};
  auto got = group->recv_from(buf, std::chrono::seconds(1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->to, Ipv4{0x7F000002});
  got = plain->recv_from(buf, std::chrono::seconds(1));
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->to);
}

}  // namespace
}  // namespace tovmira
