// Real TAP interfaces, each test in a network namespace of its own so that nothing it makes
// outlives it or meets the machine's interfaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "platform/tap_device.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

// Runs body on a thread that has moved to a fresh network namespace (namespaces are per thread);
// false when this machine does not allow it.
bool in_own_netns(const std::function<void()>& body) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return false;
  bool entered = false;
  std::thread t([&] {
    entered = ::unshare(CLONE_NEWNET) == 0;
    if (entered) body();
  });
  t.join();
  return entered;
}

struct Sock {
  int fd;
  explicit Sock(int f) : fd(f) {}
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in inet(const char* addr, uint16_t port = 0) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  return sa;
}

constexpr const char* HOST_ADDR = "10.200.0.1";
constexpr const char* PEER_ADDR = "10.200.0.2";
constexpr MacAddress PEER_MAC{0x02, 0, 0, 0, 0, 0x02};
constexpr uint16_t PEER_PORT = 5000;
constexpr uint16_t FLOW_PORT = 41000;  // flow i sends from FLOW_PORT + i

// HOST_ADDR/24 on the interface and PEER_ADDR as a fixed neighbour, so that datagrams to the
// peer leave through the TAP without an ARP request first.
bool address_with_neighbour(const char* ifname) {
  Sock s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  auto host = inet(HOST_ADDR), mask = inet("255.255.255.0");
  std::memcpy(&ifr.ifr_addr, &host, sizeof host);
  if (::ioctl(s.fd, SIOCSIFADDR, &ifr) != 0) return false;
  std::memcpy(&ifr.ifr_netmask, &mask, sizeof mask);
  if (::ioctl(s.fd, SIOCSIFNETMASK, &ifr) != 0) return false;
  arpreq arp{};
  auto peer = inet(PEER_ADDR);
  std::memcpy(&arp.arp_pa, &peer, sizeof peer);
  arp.arp_ha.sa_family = ARPHRD_ETHER;
  std::memcpy(arp.arp_ha.sa_data, PEER_MAC.data(), PEER_MAC.size());
  arp.arp_flags = ATF_COM | ATF_PERM;
  std::strncpy(arp.arp_dev, ifname, sizeof arp.arp_dev - 1);
  return ::ioctl(s.fd, SIOCSARP, &arp) == 0;
}

// The UDP payload of an IPv4 frame to PEER_PORT; empty for any other frame (IPv6 chatter).
std::span<const uint8_t> payload_to_peer(std::span<const uint8_t> f) {
  if (f.size() < 14 + 20 + 8 || f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != IPPROTO_UDP) return {};
  const std::size_t udp = 14 + std::size_t(f[14] & 0x0f) * 4;
  if (f.size() < udp + 8 || (f[udp + 2] << 8 | f[udp + 3]) != PEER_PORT) return {};
  return f.subspan(udp + 8);
}

// An Ethernet frame carrying one UDP datagram from the peer to HOST_ADDR:port.
std::vector<uint8_t> datagram_from_peer(const MacAddress& to, uint16_t port, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f(to.begin(), to.end());
  f.insert(f.end(), PEER_MAC.begin(), PEER_MAC.end());
  const auto ip_len = static_cast<uint16_t>(20 + 8 + payload.size());
  const auto udp_len = static_cast<uint16_t>(8 + payload.size());
  auto src = inet(PEER_ADDR).sin_addr.s_addr, dst = inet(HOST_ADDR).sin_addr.s_addr;
  uint8_t ip[20] = {0x45, 0, uint8_t(ip_len >> 8), uint8_t(ip_len), 0, 1, 0, 0, 64, IPPROTO_UDP};
  std::memcpy(ip + 12, &src, 4);
  std::memcpy(ip + 16, &dst, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  ip[10] = uint8_t(~sum >> 8);
  ip[11] = uint8_t(~sum);
  const uint8_t udp[8] = {uint8_t(PEER_PORT >> 8), uint8_t(PEER_PORT), uint8_t(port >> 8), uint8_t(port),
                          uint8_t(udp_len >> 8), uint8_t(udp_len), 0, 0};  // no UDP checksum
  f.insert(f.end(), {0x08, 0x00});
  f.insert(f.end(), std::begin(ip), std::end(ip));
  f.insert(f.end(), std::begin(udp), std::end(udp));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(TapDeviceLinux, FreshInterfaceHasQueuesThatEachReadWholeFlowsInOrder) {
  constexpr int FLOWS = 8, FRAMES = 25;
  bool ran = in_own_netns([&] {
    auto first = tap_open_device({"mq0", "mq0"});
    ASSERT_TRUE(first) << first.error().text();
    auto second = tap_open_queue(*first);
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_TRUE(address_with_neighbour("mq0"));

    std::vector<std::unique_ptr<Sock>> senders;
    for (int i = 0; i < FLOWS; ++i) {
      senders.push_back(std::make_unique<Sock>(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)));
      auto from = inet(HOST_ADDR, static_cast<uint16_t>(FLOW_PORT + i));
      ASSERT_EQ(::bind(senders.back()->fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << errno;
    }
    // Interleaved, so that a queue taking frames of other flows would show.
    const auto peer = inet(PEER_ADDR, PEER_PORT);
    for (int n = 0; n < FRAMES; ++n) {
      for (int i = 0; i < FLOWS; ++i) {
        const uint8_t payload[2] = {uint8_t(i), uint8_t(n)};
        ASSERT_EQ(::sendto(senders[i]->fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&peer),
                           sizeof peer),
                  2)
            << errno;
      }
    }

    std::array<TapOverlapped, 2> ctx = {new_tap_overlapped(*first), new_tap_overlapped(*second)};
    std::map<int, std::vector<std::pair<std::size_t, int>>> seen;  // flow -> (queue, number)
    std::array<uint8_t, 2048> buf;
    int got = 0;
    for (auto idle_until = std::chrono::steady_clock::now() + 2s;
         got < FLOWS * FRAMES && std::chrono::steady_clock::now() < idle_until;) {
      bool any = false;
      for (std::size_t q = 0; q < ctx.size(); ++q) {
        auto n = tap_read(ctx[q], buf, 0ms);
        ASSERT_TRUE(n) << n.error().text();
        if (*n == 0) continue;
        any = true;
        auto p = payload_to_peer(std::span(buf).first(*n));
        if (p.size() != 2) continue;
        seen[p[0]].emplace_back(q, p[1]);
        ++got;
      }
      if (any) {
        idle_until = std::chrono::steady_clock::now() + 2s;
      } else {
        pollfd fds[2] = {{int(*first), POLLIN, 0}, {int(*second), POLLIN, 0}};
        ::poll(fds, 2, 50);
      }
    }
    EXPECT_EQ(got, FLOWS * FRAMES);
    ASSERT_EQ(seen.size(), std::size_t(FLOWS));
    std::array<int, 2> per_queue{};
    for (const auto& [flow, frames] : seen) {
      ASSERT_EQ(frames.size(), std::size_t(FRAMES)) << "flow " << flow;
      for (int n = 0; n < FRAMES; ++n) {
        EXPECT_EQ(frames[n].first, frames[0].first) << "flow " << flow << " changed queue at " << n;
        EXPECT_EQ(frames[n].second, n) << "flow " << flow;
      }
      ++per_queue[frames[0].first];
    }
    std::printf("flows per queue: %d %d\n", per_queue[0], per_queue[1]);

    // Writes work on any queue: a datagram from the peer written on the second arrives.
    auto mac = tap_get_mac(*first);
    ASSERT_TRUE(mac);
    timeval tv{2, 0};
    ::setsockopt(senders[0]->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const uint8_t back[] = {'b', 'a', 'c', 'k'};
    ASSERT_TRUE(tap_write(ctx[1], *second, datagram_from_peer(*mac, FLOW_PORT, back)));
    char in[16];
    EXPECT_EQ(::recv(senders[0]->fd, in, sizeof in, 0), 4) << errno;
    EXPECT_EQ(std::memcmp(in, back, 4), 0);

    for (auto& c : ctx) c = TapOverlapped{};
    tap_close_handle(*second);
    tap_close_handle(*first);
  });
  if (!ran) GTEST_SKIP() << "needs /dev/net/tun and network namespaces";
}

TEST(TapDeviceLinux, MacSetOnAFreshInterfaceStaysForTheNextOne) {
  bool ran = in_own_netns([] {
    const TapAdapter a{"mq3", "mq3"};
    const MacAddress want{0x02, 0x5a, 1, 2, 3, 4};
    for (int run = 0; run < 2; ++run) {  // each open makes the interface anew
      auto h = tap_open_device(a);
      ASSERT_TRUE(h) << h.error().text();
      ASSERT_TRUE(tap_set_mac(*h, want)) << errno;  // the link is up already
      EXPECT_EQ(tap_get_mac(*h), want);
      tap_close_handle(*h);
    }
  });
  if (!ran) GTEST_SKIP() << "needs /dev/net/tun and network namespaces";
}

TEST(TapDeviceLinux, SecondOpenIsBusyUntilTheFirstIsClosed) {
  bool ran = in_own_netns([] {
    const TapAdapter a{"mq1", "mq1"};
    auto first = tap_open_device(a);
    ASSERT_TRUE(first) << first.error().text();
    auto again = tap_open_device(a);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, uint32_t(EBUSY));
    // The refused open left the first handle as it was.
    auto queue = tap_open_queue(*first);
    ASSERT_TRUE(queue) << queue.error().text();
    tap_close_handle(*queue);
    tap_close_handle(*first);

    auto after = tap_open_device(a);
    ASSERT_TRUE(after) << after.error().text();
    tap_close_handle(*after);
  });
  if (!ran) GTEST_SKIP() << "needs /dev/net/tun and network namespaces";
}

TEST(TapDeviceLinux, PersistentSingleQueueInterfaceOpensWithoutQueues) {
  bool ran = in_own_netns([] {
    {
      Sock made{::open("/dev/net/tun", O_RDWR | O_CLOEXEC)};
      ifreq ifr{};
      ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, "sq0", IFNAMSIZ - 1);
      ASSERT_EQ(::ioctl(made.fd, TUNSETIFF, &ifr), 0) << errno;
      ASSERT_EQ(::ioctl(made.fd, TUNSETPERSIST, 1), 0) << errno;
    }
    auto dev = tap_open_device({"sq0", "sq0"});
    ASSERT_TRUE(dev) << dev.error().text();
    auto queue = tap_open_queue(*dev);
    ASSERT_FALSE(queue);
    EXPECT_EQ(queue.error().code, uint32_t(EOPNOTSUPP));
    auto again = tap_open_device({"sq0", "sq0"});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, uint32_t(EBUSY));
    EXPECT_EQ(::ioctl(int(*dev), TUNSETPERSIST, 0), 0) << errno;
    tap_close_handle(*dev);
    EXPECT_EQ(::if_nametoindex("sq0"), 0u);
  });
  if (!ran) GTEST_SKIP() << "needs /dev/net/tun and network namespaces";
}

TEST(TapDeviceLinux, FramePairHasNoQueues) {
  auto pair = tap_frame_pair();
  ASSERT_TRUE(pair) << pair.error().text();
  auto queue = tap_open_queue(pair->first);
  ASSERT_FALSE(queue);
  EXPECT_EQ(queue.error().code, uint32_t(EOPNOTSUPP));
  tap_close_handle(pair->first);
  tap_close_handle(pair->second);
}

}  // namespace
}  // namespace tovmira
