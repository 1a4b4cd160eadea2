// The packet threads with offloads on both ends: a TCP super-frame read from one adapter
// reaches a peer without offloads as ordinary frames, and a peer with offloads as gathered
// super-frames, its bytes whole and in order. Linux only: the gathering there rests on the
// socket handing over a whole segmented send at once.
#include <gtest/gtest.h>

#include <thread>

#include "engine/packet_threads.hpp"
#include "fakes/channel_tap.hpp"
#include "foundations/log.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t HEADERS = 14 + 20 + 20;

struct Node {
  std::shared_ptr<EngineShared> shared;
  fakes::ChannelTap tap;
  std::vector<std::thread> threads;
  Node(uint32_t id, bool offload) {
    auto sock = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
    EXPECT_TRUE(sock);
    Key32 key{};
    key.fill(uint8_t(id));
    shared = std::make_shared<EngineShared>(std::move(*sock), key, id, std::nullopt,
                                            make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY),
                                            std::make_shared<std::atomic<bool>>(false));
    tap.offload = offload;
  }
  void knows(const Node& other) {
    Key32 key{};
    key.fill(uint8_t(other.shared->peer_id));
    auto p = std::make_shared<Peer>(other.shared->peer_id, DeviceId{}, SessionId{}, key, PeerInfo{}, 0, 0);
    p->link.direct = Endpoint{*parse_ipv4("127.0.0.1"), *other.shared->socket.local_port()};
    p->link.last_direct_ms = shared->now_ms();
    std::unique_lock lock(shared->peers.mu);
    shared->peers.peers[other.shared->peer_id] = p;
  }
  void start() {
    threads.emplace_back(tap_reader_thread_main, shared, tap.reader(), tap.writer(), std::size_t{0});
    threads.emplace_back(udp_receiver_thread_main, shared, tap.writer(), tap.reader());
  }
  ~Node() {
    shared->stop->store(true);
    for (auto& t : threads) t.join();
  }
};

std::vector<uint8_t> super_frame(std::size_t payload) {
  std::vector<uint8_t> f(HEADERS + payload);
  const uint8_t head[] = {0x02, 0, 0, 0, 0, 0x0b, 0x02, 0, 0, 0, 0, 0x0a, 0x08, 0x00,     // Ethernet
                          0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0, 10, 0, 0, 1,  // IPv4
                          10, 0, 0, 2,
                          0x9c, 0x40, 0x14, 0x51, 0, 0, 0, 1, 0, 0, 0, 9, 0x50, 0x18, 2, 0, 0, 0, 0, 0};  // TCP
  std::copy(std::begin(head), std::end(head), f.begin());
  for (std::size_t i = 0; i < payload; ++i) f[HEADERS + i] = uint8_t(i * 13 + i / 251);
  return f;
}

TEST(PacketThreadsOffload, SuperFrameArrivesCutForPlainPeersAndGatheredForOthers) {
  Node a(0xA1, true), b(0xB2, true), c(0xC3, false);
  for (Node* x : {&a, &b, &c})
    for (Node* y : {&a, &b, &c})
      if (x != y) x->knows(*y);
  for (Node* x : {&a, &b, &c}) x->start();

  const auto super = super_frame(20000);
  FrameOffload off{.flags = OFFLOAD_NEEDS_CSUM, .gso_type = GSO_TCPV4, .hdr_len = HEADERS, .gso_size = 1000,
                   .csum_start = 34, .csum_offset = 16};
  a.tap.outgoing->send(fakes::with_offload(off, super));
  const std::vector<uint8_t> payload(super.begin() + HEADERS, super.end());

  // The plain peer: twenty ordinary frames that check out as consecutive segments.
  std::vector<uint8_t> room(65535 + 14), got;
  TcpCoalescer check(room);
  for (int i = 0; i < 20; ++i) {
    auto f = c.tap.delivered->recv_for(2s);
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->size(), HEADERS + 1000);
    EXPECT_TRUE(coalesce_add(check, *f)) << i;
    got.insert(got.end(), f->begin() + HEADERS, f->end());
  }
  EXPECT_EQ(got, payload);

  // The peer with offloads: fewer, larger frames with the same bytes.
  got.clear();
  int writes = 0;
  while (got.size() < payload.size()) {
    auto f = b.tap.delivered->recv_for(2s);
    ASSERT_TRUE(f);
    auto [o, frame] = fakes::split_offload(*f);
    ++writes;
    ASSERT_GT(frame.size(), HEADERS);
    if (o.gso_type != GSO_NONE) {
      EXPECT_EQ(o.gso_type, GSO_TCPV4);
      EXPECT_EQ(o.gso_size, 1000);
      EXPECT_EQ(o.hdr_len, HEADERS);
    }
    got.insert(got.end(), frame.begin() + HEADERS, frame.end());
  }
  EXPECT_EQ(got, payload);
  EXPECT_LT(writes, 20);
  auto a_at_b = find_peer(*a.shared, 0xB2);
  EXPECT_EQ(a_at_b->tx_bytes.load(), 20 * (HEADERS + 1000 + SEAL_OVERHEAD));
}

TEST(PacketThreadsOffload, TaggedSuperFrameIsCutAndOneThatCannotBeIsCountedAndSaid) {
  Node a(0xA1, true), c(0xC3, false);
  a.knows(c);
  c.knows(a);
  a.start();
  c.start();
  // A super-frame on a VLAN over the adapter.
  auto plain = super_frame(5000);
  auto tagged = plain;
  const uint8_t tag[] = {0x81, 0x00, 0x00, 0x07};
  tagged.insert(tagged.begin() + 12, std::begin(tag), std::end(tag));
  FrameOffload off{.flags = OFFLOAD_NEEDS_CSUM, .gso_type = GSO_TCPV4, .hdr_len = HEADERS + 4, .gso_size = 1000,
                   .csum_start = 38, .csum_offset = 16};
  a.tap.outgoing->send(fakes::with_offload(off, tagged));
  std::vector<uint8_t> got;
  for (int i = 0; i < 5; ++i) {
    auto f = c.tap.delivered->recv_for(2s);
    ASSERT_TRUE(f) << i;
    ASSERT_EQ(f->size(), HEADERS + 4 + 1000);
    EXPECT_TRUE(std::equal(std::begin(tag), std::end(tag), f->begin() + 12));
    got.insert(got.end(), f->begin() + HEADERS + 4, f->end());
  }
  EXPECT_EQ(got, std::vector<uint8_t>(plain.begin() + HEADERS, plain.end()));
  EXPECT_EQ(a.shared->unsendable_frames.load(), 0u);

  // One the segmenter refuses (UDP behind a TCP offload) does not vanish without a trace.
  auto udp = super_frame(5000);
  udp[23] = 17;
  a.tap.outgoing->send(fakes::with_offload(off, udp));
  a.tap.outgoing->send(fakes::with_offload(off, udp));
  for (int i = 0; i < 100 && a.shared->unsendable_frames.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(a.shared->unsendable_frames.load(), 2u);
  EXPECT_FALSE(c.tap.delivered->recv_for(100ms));
  int said = 0;
  for (const auto& l : log_history())
    if (l.ends_with("dropped 1 frame(s) from the adapter: a TCP super-frame of a kind that is not cut")) ++said;
  EXPECT_EQ(said, 1);  // the second waits for the next minute's line
}

}  // namespace
}  // namespace tovmira
