#include "engine/peer_packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace tovmira {
namespace {

Key32 test_key(uint8_t base) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(base + i);
  return k;
}

std::vector<uint8_t> sealed_frame(const Key32& key, uint32_t sender, std::atomic<uint64_t>& seq,
                                  std::size_t n) {
  std::vector<uint8_t> buf(n + SEAL_OVERHEAD);
  for (std::size_t i = 0; i < n; ++i) buf[PAYLOAD_OFFSET + i] = uint8_t(i * 7);
  std::size_t len = seal_packet_with(key, sender, seq, PacketType::Frame, buf, n);
  EXPECT_EQ(len, n + SEAL_OVERHEAD);
  return buf;
}

TEST(PeerPacket, SealWritesHeaderAndOpensBack) {
  std::atomic<uint64_t> seq{0};
  Key32 key = test_key(1);
  auto buf = sealed_frame(key, 0xA1B2C3D4, seq, 60);
  std::span<uint8_t> pkt(buf.data() + PACKET_RESERVE, buf.size() - PACKET_RESERVE);
  EXPECT_EQ(pkt[0], 0xD1);
  EXPECT_EQ(packet_sender(pkt), 0xA1B2C3D4u);
  EXPECT_EQ(packet_seq(pkt), 1u);  // the first packet carries 1
  EXPECT_NE(pkt[PACKET_HEADER + 1], 7);  // encrypted

  auto copy = open_sealed_packet(key, pkt);
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->size(), 60u);
  for (std::size_t i = 0; i < 60; ++i) EXPECT_EQ((*copy)[i], uint8_t(i * 7));

  ASSERT_TRUE(open_packet_inplace(key, pkt));
  EXPECT_EQ(pkt[PACKET_HEADER + 1], 7);
}

TEST(PeerPacket, EmptyPayloadIs29Bytes) {
  std::atomic<uint64_t> seq{41};
  Key32 key = test_key(9);
  auto buf = sealed_frame(key, 5, seq, 0);
  ASSERT_EQ(buf.size(), 33u);
  std::span<uint8_t> pkt(buf.data() + 4, 29);
  EXPECT_EQ(packet_seq(pkt), 42u);
  auto payload = open_sealed_packet(key, pkt);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->empty());
}

TEST(PeerPacket, AnyChangedByteOrWrongKeyFailsAndLeavesBytes) {
  std::atomic<uint64_t> seq{0};
  Key32 key = test_key(3);
  auto buf = sealed_frame(key, 77, seq, 20);
  std::vector<uint8_t> pkt(buf.begin() + 4, buf.end());
  EXPECT_FALSE(open_sealed_packet(test_key(4), pkt));
  for (std::size_t i = 0; i < pkt.size(); ++i) {
    auto bad = pkt;
    bad[i] ^= 0x01;
    auto before = bad;
    EXPECT_FALSE(open_packet_inplace(key, bad)) << "byte " << i;
    EXPECT_EQ(bad, before);
  }
  std::vector<uint8_t> short_pkt(pkt.begin(), pkt.begin() + 28);
  EXPECT_FALSE(open_packet_inplace(key, short_pkt));
}

TEST(PeerPacket, ConcurrentSealsNeverShareASequence) {
  std::atomic<uint64_t> seq{0};
  Key32 key = test_key(2);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::array<uint8_t, PROBE_BUFFER> buf{};
      for (int i = 0; i < kEach; ++i) {
        seal_packet_with(key, 1, seq, PacketType::Probe, buf, 8);
        seen[t].push_back(packet_seq(ByteView(buf.data() + 4, 37)));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<bool> hit(kThreads * kEach + 1, false);
  for (auto& v : seen)
    for (uint64_t s : v) {
      ASSERT_GE(s, 1u);
      ASSERT_LE(s, uint64_t(kThreads * kEach));
      EXPECT_FALSE(hit[s]) << s;
      hit[s] = true;
    }
}

TEST(PeerPacket, ClassifyByFirstByte) {
  struct Case {
    uint8_t first;
    bool from_turn;
    DatagramKind kind;
  } cases[] = {
      {0x00, false, DatagramKind::Stun},        {0x01, false, DatagramKind::Stun},
      {0x00, true, DatagramKind::Stun},         {0x01, true, DatagramKind::Stun},
      {0x02, false, DatagramKind::Peer},        {0x40, false, DatagramKind::Peer},
      {0x40, true, DatagramKind::ChannelData},  {0x7F, true, DatagramKind::ChannelData},
      {0x3F, true, DatagramKind::Peer},         {0x80, true, DatagramKind::Peer},
      {0xD1, true, DatagramKind::Peer},         {0xD1, false, DatagramKind::Peer},
      {0xFF, false, DatagramKind::Peer},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_datagram(c.first, c.from_turn), c.kind) << int(c.first) << " " << c.from_turn;
}

TEST(PeerPacket, ChannelDataBounds) {
  std::vector<uint8_t> d = {0x40, 0x01, 0x00, 0x03, 1, 2, 3, 0};  // one byte of padding
  auto p = parse_channel_data(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->channel, 0x4001);
  EXPECT_EQ(p->packet.size(), 3u);
  EXPECT_EQ(p->packet.data(), d.data() + 4);
  d[3] = 5;  // runs past the datagram
  EXPECT_FALSE(parse_channel_data(d));
  std::vector<uint8_t> tiny = {0x40, 0x01, 0x00};
  EXPECT_FALSE(parse_channel_data(tiny));
}

TEST(PeerPacket, ChannelHeaderInReservedBytes) {
  std::vector<uint8_t> buf(41);
  write_channel_header(buf, 0x4abc, buf.size());
  EXPECT_EQ(buf[0], 0x4a);
  EXPECT_EQ(buf[1], 0xbc);
  EXPECT_EQ(get_u16(buf.data() + 2), 37);
}

}  // namespace
}  // namespace tovmira
