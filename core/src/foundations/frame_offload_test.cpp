/*
 * Exercises cutting TCP super-frames, gathering TCP segments and UDP datagrams, the checksum
 * helpers and the flow hash on frames built byte by byte. tcp_frame and udp_frame make valid
 * frames, and tests then change one property to see it refused. Expected checksums come from
 * naive_sum, not from the code under test, so an error there cannot confirm itself. The central
 * checks are round trips: a super-frame is cut, gathered and cut again, or datagrams are gathered
 * and then split by system_cut, and the frames must come out identical.
 */
#include "foundations/frame_offload.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace tovmira {
namespace {

using Frame = std::vector<uint8_t>;

constexpr std::size_t ETH = 14;

uint16_t rd16(const Frame& f, std::size_t at) { return uint16_t((f[at] << 8) | f[at + 1]); }
uint32_t rd32(const Frame& f, std::size_t at) { return (uint32_t(rd16(f, at)) << 16) | rd16(f, at + 2); }
void wr16(Frame& f, std::size_t at, uint16_t v) {
  f[at] = uint8_t(v >> 8);
  f[at + 1] = uint8_t(v);
}
void wr32(Frame& f, std::size_t at, uint32_t v) {
  wr16(f, at, uint16_t(v >> 16));
  wr16(f, at + 2, uint16_t(v));
}

// A plain 16-bit word sum, independent of the code under test.
uint32_t naive_sum(const uint8_t* p, std::size_t n, uint32_t acc = 0) {
  // Folding can wait until the end: 64 KiB of 0xffff words add up to less than 2^31.
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += uint32_t((p[i] << 8) | p[i + 1]);
  // An odd last byte is the high half of a word whose low half is zero.
  if (n % 2) acc += uint32_t(p[n - 1]) << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc;
}

// What tcp_frame builds from. Tests name only the fields that matter to them and keep the defaults
// for the rest.
struct Shape {
  bool v6 = false;
  std::size_t payload = 0;
  uint32_t seq = 1000;
  uint8_t flags = 0x18;  // ACK PSH
  // Must be a multiple of 4, since the TCP header length is stored in 4-byte words.
  std::size_t options = 12;  // a timestamp option, padded
  uint16_t sport = 40000;
};

// Holds only for frames without VLAN tags, IPv4 options or IPv6 extension headers.
std::size_t l4_of(bool v6) { return ETH + (v6 ? 40 : 20); }

// Adds the source and destination addresses, protocol 6 and the segment length. The result is not
// folded; naive_sum folds it when it is passed on as the start value.
uint32_t pseudo(const Frame& f, bool v6, std::size_t tcp_len) {
  uint32_t acc = v6 ? naive_sum(f.data() + ETH + 8, 32) : naive_sum(f.data() + ETH + 12, 8);
  return acc + 6 + uint32_t(tcp_len);
}

// A range that includes its own correct checksum sums to 0xffff. The segment length is taken from
// the frame size, so the frame must carry no padding.
bool tcp_valid(const Frame& f, bool v6) {
  const std::size_t l4 = l4_of(v6);
  return naive_sum(f.data() + l4, f.size() - l4, pseudo(f, v6, f.size() - l4)) == 0xffff;
}
bool ipv4_valid(const Frame& f) { return naive_sum(f.data() + ETH, 20) == 0xffff; }

// Has to run after the last change to a frame. Each field is zeroed first because it lies inside
// the range being summed.
void fix_checksums(Frame& f, bool v6) {
  const std::size_t l4 = l4_of(v6);
  if (!v6) {
    wr16(f, ETH + 10, 0);
    wr16(f, ETH + 10, uint16_t(~naive_sum(f.data() + ETH, 20)));
  }
  wr16(f, l4 + 16, 0);
  wr16(f, l4 + 16, uint16_t(~naive_sum(f.data() + l4, f.size() - l4, pseudo(f, v6, f.size() - l4))));
}

Frame tcp_frame(const Shape& s) {
  const std::size_t l4 = l4_of(s.v6), tcp = 20 + s.options;
  Frame f(l4 + tcp + s.payload, 0);
  for (int i = 0; i < 6; ++i) f[i] = uint8_t(0x02 + i), f[6 + i] = uint8_t(0x12 + i);
  wr16(f, 12, s.v6 ? 0x86DD : 0x0800);
  if (s.v6) {
    f[ETH] = 0x60;
    wr16(f, ETH + 4, uint16_t(tcp + s.payload));
    f[ETH + 6] = 6;
    f[ETH + 7] = 64;
    // The two addresses differ only in their last byte, 0xfd for the source and 0xfe for the
    // destination.
    for (int i = 0; i < 16; ++i) f[ETH + 8 + i] = uint8_t(0xfd), f[ETH + 24 + i] = uint8_t(0xfd + (i == 15));
  } else {
    f[ETH] = 0x45;
    wr16(f, ETH + 2, uint16_t(20 + tcp + s.payload));
    wr16(f, ETH + 4, 0x1234);
    // DF is not part of the fragment test, so these frames still count as whole packets.
    wr16(f, ETH + 6, 0x4000);  // DF
    f[ETH + 8] = 64;
    f[ETH + 9] = 6;
    wr32(f, ETH + 12, 0xc0a8d501);
    wr32(f, ETH + 16, 0xc0a8d502);
  }
  wr16(f, l4, s.sport);
  wr16(f, l4 + 2, 5201);
  wr32(f, l4 + 4, s.seq);
  wr32(f, l4 + 8, 777);
  // The upper four bits hold the header length in words: 32 bytes give 8, stored as 0x80.
  f[l4 + 12] = uint8_t((tcp / 4) << 4);
  f[l4 + 13] = s.flags;
  wr16(f, l4 + 14, 512);
  // Two no-operation bytes, then filler. The options are copied and compared but not interpreted,
  // so their content need not make sense.
  for (std::size_t i = 0; i < s.options; ++i) f[l4 + 20 + i] = uint8_t(i < 2 ? 1 : 0x40 + i);
  // The pattern repeats every 256 bytes, and 1000 is no multiple of that, so 1000-byte segments
  // put in the wrong order would show.
  for (std::size_t i = 0; i < s.payload; ++i) f[l4 + tcp + i] = uint8_t(i * 7 + 3);
  fix_checksums(f, s.v6);
  return f;
}

// The header length and checksum offsets stay 0, as parse_tcp_super_frame reads only the type and
// the segment size.
FrameOffload gso_of(bool v6, uint16_t mss) {
  FrameOffload off;
  off.flags = OFFLOAD_NEEDS_CSUM;
  off.gso_type = v6 ? GSO_TCPV6 : GSO_TCPV4;
  off.gso_size = mss;
  return off;
}

// Cuts a whole super-frame the way a caller would: parse once, then write each segment by its
// index. An unparsable frame records a failure and gives an empty list, so callers assert the
// count before indexing.
std::vector<Frame> segments_of(const Frame& super, const FrameOffload& off) {
  auto s = parse_tcp_super_frame(off, super, 9018);
  EXPECT_TRUE(s.has_value());
  std::vector<Frame> out;
  if (!s) return out;
  for (std::size_t i = 0; i < tcp_segment_count(*s); ++i) {
    // The buffer starts at the largest allowed frame and is then shrunk to the length written.
    Frame seg(9018);
    std::size_t n = write_tcp_segment(*s, super, i, seg);
    EXPECT_GT(n, 0u);
    seg.resize(n);
    out.push_back(seg);
  }
  return out;
}

TEST(Checksum, PublishedExampleAndOddLength) {
  const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // The words add up to 0x2ddf0, and folding the carry gives 0xddf0 + 2 = 0xddf2.
  EXPECT_EQ(checksum_fold(checksum_add(words, 0)), 0xddf2);
  std::vector<uint8_t> odd(1001);
  for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = uint8_t(i * 31 + 5);
  // The lengths sit around 8 and 16, where checksum_add moves between its 16-byte loop and the
  // zero-padded tail, and include empty and odd data.
  for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 1001u})
    EXPECT_EQ(checksum_fold(checksum_add(std::span(odd.data(), n), 0)), naive_sum(odd.data(), n)) << n;
}

TEST(TcpSegmentation, CutsIntoMssFramesWithTheirOwnHeaders) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // The third segment starts 2000 bytes on, past 2^32, so its sequence number is 976.
    Shape shape{.v6 = v6, .payload = 2500, .seq = 0xfffffc00, .flags = 0x19};  // ACK PSH FIN, seq wraps
    const Frame super = tcp_frame(shape);
    auto segs = segments_of(super, gso_of(v6, 1000));
    ASSERT_EQ(segs.size(), 3u);
    const std::size_t l4 = l4_of(v6), hdr = l4 + 32;
    Frame joined;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const Frame& f = segs[i];
      const std::size_t data = i < 2 ? 1000 : 500;
      ASSERT_EQ(f.size(), hdr + data);
      EXPECT_EQ(std::memcmp(f.data(), super.data(), ETH), 0);
      EXPECT_EQ(rd32(f, l4 + 4), uint32_t(0xfffffc00 + i * 1000));
      // FIN and PSH belong to the end of the data, so only the last segment keeps them: 0x19
      // becomes 0x10 before it.
      EXPECT_EQ(f[l4 + 13], i < 2 ? 0x10 : 0x19);
      EXPECT_EQ(std::memcmp(f.data() + l4 + 20, super.data() + l4 + 20, 12), 0);  // options copied
      if (v6) {
        // The IPv6 length leaves out the 40-byte header, while the IPv4 total length below counts
        // its own.
        EXPECT_EQ(rd16(f, ETH + 4), f.size() - ETH - 40);
      } else {
        EXPECT_EQ(rd16(f, ETH + 2), f.size() - ETH);
        EXPECT_EQ(rd16(f, ETH + 4), 0x1234 + i);
        EXPECT_TRUE(ipv4_valid(f));
      }
      EXPECT_TRUE(tcp_valid(f, v6));
      joined.insert(joined.end(), f.begin() + hdr, f.end());
    }
    // No payload byte may be lost, repeated or moved by the cut.
    EXPECT_EQ(joined, Frame(super.begin() + hdr, super.end()));
  }
}

TEST(TcpSegmentation, CwrOnlyOnTheFirstSegment) {
  // 0x90 is CWR with ACK.
  const Frame super = tcp_frame({.payload = 300, .flags = 0x90});
  auto segs = segments_of(super, gso_of(false, 100));
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0][l4_of(false) + 13], 0x90);
  EXPECT_EQ(segs[1][l4_of(false) + 13], 0x10);
}

// Segments of tagged and optioned super-frames, with the tags or options taken out again, are
// the segments of the plain frame.
TEST(TcpSegmentation, CutsBehindVlanTagsAndIpv6Options) {
  struct Case {
    const char* what;
    bool v6;
    std::vector<uint8_t> insert;  // bytes put in at `at`
    std::size_t at;
  };
  const Case cases[] = {
      {"802.1Q", false, {0x81, 0x00, 0x20, 0x07}, 12},
      {"802.1ad and 802.1Q", true, {0x88, 0xa8, 0x00, 0x05, 0x81, 0x00, 0x00, 0x07}, 12},
      {"IPv6 hop-by-hop", true, {6, 0, 1, 4, 0, 0, 0, 0}, ETH + 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Frame plain = tcp_frame({.v6 = c.v6, .payload = 2500});
    Frame super = plain;
    super.insert(super.begin() + long(c.at), c.insert.begin(), c.insert.end());
    // Tags go in front of the EtherType and change no length field, so only the option header
    // needs the IPv6 header adjusted.
    if (c.at > 12) {  // an option header: the IPv6 header names it and counts it
      // Next header 0 announces hop-by-hop options. The first inserted byte, 6, then names TCP,
      // and the second, 0, means a length of (0 + 1) * 8 = 8 bytes.
      super[ETH + 6] = 0;
      wr16(super, ETH + 4, uint16_t(rd16(super, ETH + 4) + c.insert.size()));
    }
    auto segs = segments_of(super, gso_of(c.v6, 1000));
    auto want = segments_of(plain, gso_of(c.v6, 1000));
    ASSERT_EQ(segs.size(), 3u);
    ASSERT_EQ(want.size(), 3u);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      Frame f = segs[i];
      EXPECT_TRUE(std::equal(c.insert.begin(), c.insert.end(), f.begin() + long(c.at)));
      // Takes the inserted bytes out again, and below restores the two IPv6 fields, so the rest
      // can be compared byte for byte.
      f.erase(f.begin() + long(c.at), f.begin() + long(c.at + c.insert.size()));
      if (c.at > 12) {
        f[ETH + 6] = 6;
        wr16(f, ETH + 4, uint16_t(rd16(f, ETH + 4) - c.insert.size()));
      }
      // This covers the checksums as well: neither tags nor these options enter the pseudo-header,
      // so the TCP checksum must equal that of the plain frame.
      EXPECT_EQ(f, want[i]) << i;
    }
    // The receive side leaves such frames as they are.
    Frame room(65536);
    TcpCoalescer gather(room);
    EXPECT_FALSE(coalesce_add(gather, segs[0]));
  }
}

// Parsing does not verify checksums, so the altered headers need no repair and each refusal comes
// from the change itself.
TEST(TcpSegmentation, RefusesWhatItCannotCut) {
  struct Case {
    const char* what;
    Frame frame;
    FrameOffload off;
    std::size_t max = 9018;
  };
  Frame v4 = tcp_frame({.payload = 3000});
  Frame fragment = v4;
  wr16(fragment, ETH + 6, 0x2000);  // MF
  Frame ext = tcp_frame({.v6 = true, .payload = 3000});
  ext[ETH + 6] = 43;  // a routing header changes the pseudo-header's destination
  Frame vlan = v4;
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x07});
  // The inserted tag moved the original EtherType from offset 12 to 16.
  wr16(vlan, 16, 0x0806);  // a tag over ARP
  Frame udp = v4;
  udp[ETH + 9] = 17;
  Frame bad_doff = v4;
  // A data offset of 4 words is 16 bytes, below the 20-byte minimum.
  bad_doff[l4_of(false) + 12] = 0x40;  // 16-byte TCP header
  Frame cut(v4.begin(), v4.begin() + long(l4_of(false) + 10));
  // For the bound, the headers count too: 66 + 1500 bytes is above 1400, though the frame itself
  // is sound.
  const Case cases[] = {
      {"v6 kind on a v4 frame", v4, gso_of(true, 1000)},
      {"no segment size", v4, gso_of(false, 0)},
      {"segment above the bound", v4, gso_of(false, 1500), 1400},
      {"not a gso kind", v4, FrameOffload{.gso_type = 3, .gso_size = 1000}},
      {"fragment", fragment, gso_of(false, 1000)},
      {"routing header", ext, gso_of(true, 1000)},
      {"vlan tag over arp", vlan, gso_of(false, 1000)},
      {"udp", udp, gso_of(false, 1000)},
      {"tcp header too short", bad_doff, gso_of(false, 1000)},
      {"cut tcp header", cut, gso_of(false, 1000)},
      {"empty", Frame{}, gso_of(false, 1000)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_tcp_super_frame(c.off, c.frame, c.max)) << c.what;
}

TEST(TcpSegmentation, OutTooSmallOrIndexPastTheEndWritesNothing) {
  const Frame super = tcp_frame({.payload = 2000});
  auto s = parse_tcp_super_frame(gso_of(false, 1000), super, 9018);
  ASSERT_TRUE(s);
  // A segment needs 66 header bytes and 1000 of payload, so 100 is too small.
  Frame out(100);
  EXPECT_EQ(write_tcp_segment(*s, super, 0, out), 0u);
  out.resize(9018);
  // 2000 bytes at 1000 each make segments 0 and 1 only.
  EXPECT_EQ(write_tcp_segment(*s, super, 2, out), 0u);
  EXPECT_GT(write_tcp_segment(*s, super, 1, out), 0u);
}

TEST(FinishChecksum, CompletesAPartialChecksumAndChecksBounds) {
  Frame f = tcp_frame({.payload = 333});
  const std::size_t l4 = l4_of(false);
  // What the system hands over: the pseudo-header sum in the field.
  wr16(f, l4 + 16, uint16_t(pseudo(f, false, f.size() - l4)));
  FrameOffload off{.flags = OFFLOAD_NEEDS_CSUM, .csum_start = uint16_t(l4), .csum_offset = 16};
  ASSERT_TRUE(finish_checksum(off, f));
  EXPECT_TRUE(tcp_valid(f, false));
  // The field would start at the last byte of the frame, with its second byte outside.
  off.csum_offset = uint16_t(f.size() - l4 - 1);
  EXPECT_FALSE(finish_checksum(off, f));
  // A start equal to the frame size leaves nothing to sum and is refused as well.
  off.csum_start = uint16_t(f.size());
  off.csum_offset = 0;
  EXPECT_FALSE(finish_checksum(off, f));
  EXPECT_TRUE(finish_checksum(FrameOffload{}, f));  // nothing to do
}

// Copies the frame out, because coalesce_take returns a view into the room that the next batch
// overwrites.
std::pair<Frame, FrameOffload> take(TcpCoalescer& c) {
  FrameOffload off;
  auto f = coalesce_take(c, off);
  return {Frame(f.begin(), f.end()), off};
}

TEST(TcpCoalescing, SegmentsBecomeTheSuperFrameAgain) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    // Gives four segments of 1000 bytes and one of 321. The default PSH flag ends up on the last
    // one only, so it does not close the batch early.
    const Frame super = tcp_frame({.v6 = v6, .payload = 4321});
    auto segs = segments_of(super, gso_of(v6, 1000));
    // Room for the largest IP packet plus its Ethernet header.
    Frame room(65535 + ETH);
    TcpCoalescer c(room);
    for (const auto& s : segs) EXPECT_TRUE(coalesce_add(c, s));
    EXPECT_EQ(c.segments, 5u);
    auto [joined, off] = take(c);
    EXPECT_EQ(c.segments, 0u);
    EXPECT_EQ(off.gso_type, v6 ? GSO_TCPV6 : GSO_TCPV4);
    EXPECT_EQ(off.flags, OFFLOAD_NEEDS_CSUM);
    EXPECT_EQ(off.gso_size, 1000);
    EXPECT_EQ(off.hdr_len, l4_of(v6) + 32);
    EXPECT_EQ(off.csum_start, l4_of(v6));
    EXPECT_EQ(off.csum_offset, 16);
    ASSERT_EQ(joined.size(), super.size());
    const std::size_t l4 = l4_of(v6);
    // Summing no bytes just folds the start value, so this expects the plain pseudo-header sum,
    // not complemented, which the later cut completes.
    EXPECT_EQ(rd16(joined, l4 + 16), naive_sum(nullptr, 0, pseudo(joined, v6, joined.size() - l4)));
    EXPECT_TRUE(v6 || ipv4_valid(joined));
    // Cut again by the system's rule, it gives the very same frames.
    EXPECT_EQ(segments_of(joined, off), segs);
  }
}

TEST(TcpCoalescing, OneSegmentComesBackAsItWas) {
  const Frame f = tcp_frame({.payload = 100});
  Frame room(65535 + ETH);
  TcpCoalescer c(room);
  ASSERT_TRUE(coalesce_add(c, f));
  auto [out, off] = take(c);
  EXPECT_EQ(out, f);
  // The checksums were verified when the frame was added, so it can be marked as checked.
  EXPECT_EQ(off.flags, OFFLOAD_DATA_VALID);
  EXPECT_EQ(off.gso_type, GSO_NONE);
  // Taking emptied the coalescer, so a second take finds nothing.
  EXPECT_TRUE(take(c).first.empty());
}

TEST(TcpCoalescing, RefusesWhatDoesNotFollow) {
  // Without PSH, because a pushed first segment would close the batch and every case below would
  // be refused for that reason.
  const Shape base{.payload = 1000, .flags = 0x10};
  // Builds the segment that would follow the base frame, with one change. The change is made
  // before the frame is built, so its checksums are right and cannot be the cause of the refusal.
  auto next = [&](auto change) {
    Shape s = base;
    s.seq = base.seq + 1000;
    change(s);
    Frame f = tcp_frame(s);
    return f;
  };
  Frame other_ttl = next([](Shape&) {});
  other_ttl[ETH + 8] = 63;
  // Repairs the checksums so that the TTL is the only reason left to refuse.
  fix_checksums(other_ttl, false);
  Frame bad_sum = next([](Shape&) {});
  // Flips a payload bit and leaves the checksum stale.
  bad_sum[bad_sum.size() - 1] ^= 1;
  Frame other_option = next([](Shape&) {});
  other_option[l4_of(false) + 25] ^= 1;
  fix_checksums(other_option, false);
  Frame padded = next([](Shape&) {});
  // The frame is now one byte longer than its IP header says.
  padded.push_back(0);
  struct Case {
    const char* what;
    Frame frame;
  } cases[] = {
      {"gap in sequence", next([](Shape& s) { s.seq += 1; })},
      {"other port", next([](Shape& s) { s.sport = 1; })},
      {"longer than the first", next([](Shape& s) { s.payload = 1001; })},
      {"fin", next([](Shape& s) { s.flags = 0x11; })},
      {"syn", next([](Shape& s) { s.flags = 0x12; })},
      {"no data", next([](Shape& s) { s.payload = 0; })},
      {"other options", other_option},
      {"other ttl", other_ttl},
      {"bad checksum", bad_sum},
      {"ethernet padding", padded},
      {"other family", next([](Shape& s) { s.v6 = true; })},
  };
  for (const auto& c : cases) {
    Frame room(65535 + ETH);
    TcpCoalescer co(room);
    ASSERT_TRUE(coalesce_add(co, tcp_frame(base)));
    EXPECT_FALSE(coalesce_add(co, c.frame)) << c.what;
    // A refused frame must leave the pending batch as it was.
    EXPECT_EQ(co.segments, 1u) << c.what;
  }
  // Refused on its own too: nothing to gather it with.
  Frame room(65535 + ETH);
  TcpCoalescer co(room);
  EXPECT_FALSE(coalesce_add(co, bad_sum));
  EXPECT_FALSE(coalesce_add(co, next([](Shape& s) { s.payload = 0; })));
  // Twenty zero bytes have no IP EtherType, so they fail in parsing.
  EXPECT_FALSE(coalesce_add(co, Frame(20, 0)));
}

TEST(TcpCoalescing, AShortOrPushedSegmentEndsTheBatch) {
  // The first round closes the batch with a 10-byte segment, the second with a full one carrying
  // PSH.
  for (uint8_t flags : {uint8_t(0x10), uint8_t(0x18)}) {
    Frame room(65535 + ETH);
    TcpCoalescer c(room);
    ASSERT_TRUE(coalesce_add(c, tcp_frame({.payload = 1000, .flags = 0x10})));
    const std::size_t last = flags == 0x18 ? 1000 : 10;
    ASSERT_TRUE(coalesce_add(c, tcp_frame({.payload = last, .seq = 2000, .flags = flags})));
    // Sequence number and size both fit, so only the closed batch can refuse it.
    EXPECT_FALSE(coalesce_add(c, tcp_frame({.payload = 1000, .seq = uint32_t(2000 + last), .flags = 0x10})));
    auto [joined, off] = take(c);
    // The super-frame keeps the first segment's header, into which the PSH of a later segment has
    // to be merged.
    EXPECT_EQ(joined[l4_of(false) + 13], flags);
  }
}

TEST(TcpCoalescing, StopsAtSixtyFourKilobytes) {
  Frame room(65535 + ETH);
  TcpCoalescer c(room);
  uint32_t seq = 1;
  std::size_t taken = 0;
  // Every segment is full and unpushed, so the batch stays open until the size limit refuses one.
  while (coalesce_add(c, tcp_frame({.payload = 1400, .seq = seq, .flags = 0x10}))) {
    seq += 1400;
    ++taken;
  }
  auto [joined, off] = take(c);
  // The IP and TCP headers take 52 bytes once, which leaves space for 46 segments: 64452 bytes,
  // where one more would make 65852.
  EXPECT_EQ(taken, (65535 - 52) / 1400);
  EXPECT_LE(joined.size() - ETH, 65535u);
  EXPECT_EQ(rd16(joined, ETH + 2), joined.size() - ETH);
}

}  // namespace
}  // namespace tovmira

namespace tovmira {
namespace {

// A UDP datagram with a full checksum; `id` is the IPv4 id.
Frame udp_frame(bool v6, std::size_t payload, uint16_t id = 0x1234, uint8_t fill = 0, uint16_t sport = 40000) {
  Shape s{.v6 = v6, .payload = 0, .options = 0};
  // Borrows the Ethernet and IP headers from a TCP frame; the part behind them is resized and
  // overwritten.
  Frame f = tcp_frame(s);
  const std::size_t l4 = l4_of(v6);
  f.resize(l4 + 8 + payload);
  if (v6) {
    f[ETH + 6] = 17;
    wr16(f, ETH + 4, uint16_t(8 + payload));
  } else {
    f[ETH + 9] = 17;
    wr16(f, ETH + 2, uint16_t(20 + 8 + payload));
    wr16(f, ETH + 4, id);
    wr16(f, ETH + 10, 0);
    wr16(f, ETH + 10, uint16_t(~naive_sum(f.data() + ETH, 20)));
  }
  wr16(f, l4, sport);
  wr16(f, l4 + 2, 27015);
  wr16(f, l4 + 4, uint16_t(8 + payload));
  wr16(f, l4 + 6, 0);
  for (std::size_t i = 0; i < payload; ++i) f[l4 + 8 + i] = uint8_t(fill + i * 5);
  // The UDP pseudo-header has protocol 17 and a length of 8 header bytes plus the payload.
  const uint32_t ps = (v6 ? naive_sum(f.data() + ETH + 8, 32) : naive_sum(f.data() + ETH + 12, 8)) + 17 + 8 + payload;
  uint16_t sum = uint16_t(~naive_sum(f.data() + l4, 8 + payload, ps));
  // A zero field means that no checksum was sent, so a computed 0 is stored as 0xffff, which is
  // equal in one's complement.
  wr16(f, l4 + 6, sum == 0 ? 0xffff : sum);
  return f;
}

// What the system makes of a UDP super-frame: datagrams of gso_size payload bytes with their
// own lengths, ids counting up and full checksums.
std::vector<Frame> system_cut(const Frame& super, const FrameOffload& off, bool v6) {
  const std::size_t l4 = l4_of(v6), head = l4 + 8;
  std::vector<Frame> out;
  for (std::size_t at = head, i = 0; at < super.size(); at += off.gso_size, ++i) {
    // The last datagram takes whatever is left and may be shorter.
    const std::size_t n = std::min<std::size_t>(off.gso_size, super.size() - at);
    Frame f(super.begin(), super.begin() + long(head));
    f.insert(f.end(), super.begin() + long(at), super.begin() + long(at + n));
    // Ids count up from that of the super-frame and wrap at 16 bits.
    if (!v6) wr16(f, ETH + 4, uint16_t(rd16(super, ETH + 4) + i));
    out.push_back(f);
    Frame& d = out.back();
    if (v6) {
      wr16(d, ETH + 4, uint16_t(8 + n));
    } else {
      wr16(d, ETH + 2, uint16_t(28 + n));
      wr16(d, ETH + 10, 0);
      wr16(d, ETH + 10, uint16_t(~naive_sum(d.data() + ETH, 20)));
    }
    wr16(d, l4 + 4, uint16_t(8 + n));
    wr16(d, l4 + 6, 0);
    const uint32_t ps = (v6 ? naive_sum(d.data() + ETH + 8, 32) : naive_sum(d.data() + ETH + 12, 8)) + 17 + 8 + n;
    uint16_t sum = uint16_t(~naive_sum(d.data() + l4, 8 + n, ps));
    wr16(d, l4 + 6, sum == 0 ? 0xffff : sum);
  }
  return out;
}

TEST(UdpCoalescing, DatagramsOfOneFlowBecomeOneSuperFrameTheSystemCutsBack) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    std::vector<Frame> sent;
    // Over IPv4 the ids run 0xfffe, 0xffff, 0, 1, so the expected next id has to wrap. The fill
    // differs per datagram, which would reveal a changed order.
    for (uint16_t i = 0; i < 4; ++i) sent.push_back(udp_frame(v6, i < 3 ? 100 : 37, uint16_t(0xfffe + i), uint8_t(i)));
    Frame room(65535 + ETH);
    TcpCoalescer c(room);
    for (const auto& d : sent) EXPECT_TRUE(coalesce_add(c, d));
    EXPECT_TRUE(c.closed);  // the short one ends the run
    // Id 2 and 100 bytes would both fit, so the refusal comes from the closed batch.
    EXPECT_FALSE(coalesce_add(c, udp_frame(v6, 100, 2)));
    auto [joined, off] = take(c);
    const std::size_t l4 = l4_of(v6);
    EXPECT_EQ(off.gso_type, GSO_UDP_L4);
    EXPECT_EQ(off.flags, OFFLOAD_NEEDS_CSUM);
    EXPECT_EQ(off.gso_size, 100);
    EXPECT_EQ(off.hdr_len, l4 + 8);
    EXPECT_EQ(off.csum_start, l4);
    EXPECT_EQ(off.csum_offset, 6);
    // The payload is 3 * 100 + 37 bytes behind a single set of headers.
    EXPECT_EQ(joined.size(), l4 + 8 + 337);
    EXPECT_EQ(rd16(joined, l4 + 4), joined.size() - l4);
    EXPECT_TRUE(v6 || ipv4_valid(joined));
    EXPECT_EQ(system_cut(joined, off, v6), sent);
  }
}

TEST(UdpCoalescing, RefusesWhatDoesNotFollow) {
  // The pending datagram has id 0x1234, so 0x1235 would be accepted if nothing else were wrong.
  Frame no_sum = udp_frame(false, 100, 0x1235);
  wr16(no_sum, l4_of(false) + 6, 0);
  Frame bad_sum = udp_frame(false, 100, 0x1235);
  bad_sum.back() ^= 1;
  Frame other_ttl = udp_frame(false, 100, 0x1235);
  other_ttl[ETH + 8] = 63;
  wr16(other_ttl, ETH + 10, 0);
  // Only the IP header checksum needs redoing, as the UDP checksum does not cover the TTL.
  wr16(other_ttl, ETH + 10, uint16_t(~naive_sum(other_ttl.data() + ETH, 20)));
  Frame fragment = udp_frame(false, 100, 0x1235);
  wr16(fragment, ETH + 6, 0x2000);
  wr16(fragment, ETH + 10, 0);
  wr16(fragment, ETH + 10, uint16_t(~naive_sum(fragment.data() + ETH, 20)));
  Frame padded = udp_frame(false, 100, 0x1235);
  padded.push_back(0);
  struct Case {
    const char* what;
    Frame frame;
  } cases[] = {
      {"id does not follow", udp_frame(false, 100, 0x1240)},
      {"longer than the first", udp_frame(false, 101, 0x1235)},
      {"other port", udp_frame(false, 100, 0x1235, 0, 1)},
      {"no checksum", no_sum},
      {"bad checksum", bad_sum},
      {"other ttl", other_ttl},
      {"fragment", fragment},
      {"ethernet padding", padded},
      {"other family", udp_frame(true, 100)},
      {"a tcp segment", tcp_frame({.payload = 100, .flags = 0x10})},
  };
  for (const auto& c : cases) {
    Frame room(65535 + ETH);
    TcpCoalescer co(room);
    ASSERT_TRUE(coalesce_add(co, udp_frame(false, 100)));
    EXPECT_FALSE(coalesce_add(co, c.frame)) << c.what;
    EXPECT_EQ(co.segments, 1u) << c.what;
  }
  // A UDP datagram does not join TCP segments either, and one without data stays alone.
  Frame room(65535 + ETH);
  TcpCoalescer co(room);
  ASSERT_TRUE(coalesce_add(co, tcp_frame({.payload = 100, .flags = 0x10})));
  EXPECT_FALSE(coalesce_add(co, udp_frame(false, 100)));
  // Starts empty on the same room, so the refusal is due to the missing payload and not to a
  // pending batch.
  TcpCoalescer empty(room);
  EXPECT_FALSE(coalesce_add(empty, udp_frame(false, 0)));
}

TEST(UdpCoalescing, StopsAtSixtyFourDatagrams) {
  Frame room(65535 + ETH);
  TcpCoalescer c(room);
  // The count doubles as the IPv4 id, so each datagram follows the last. At 20 bytes each they
  // stay far below the size limit, and only the limit on datagrams can stop the loop.
  std::size_t taken = 0;
  while (coalesce_add(c, udp_frame(false, 20, uint16_t(taken)))) ++taken;
  EXPECT_EQ(taken, 64u);
  auto [joined, off] = take(c);
  EXPECT_EQ(system_cut(joined, off, false).size(), 64u);
}

}  // namespace
}  // namespace tovmira

namespace tovmira {
namespace {

// Frames of one flow share a hash whatever they carry; another port, address or protocol is
// another flow; fragments are hashed by addresses alone; what is not IP, or is cut short, is 0.
TEST(FlowHash, OneFlowOneValue) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const auto a = frame_flow_hash(tcp_frame({.v6 = v6, .payload = 100, .seq = 1}));
    // The hash of an IP frame has its lowest bit set, which keeps it apart from the 0 for frames
    // that are not IP.
    EXPECT_NE(a, 0u);
    EXPECT_EQ(frame_flow_hash(tcp_frame({.v6 = v6, .payload = 1400, .seq = 99, .flags = 0x18})), a);
    EXPECT_NE(frame_flow_hash(tcp_frame({.v6 = v6, .payload = 100, .sport = uint16_t(40001)})), a);
    EXPECT_NE(frame_flow_hash(udp_frame(v6, 100)), a);  // same ports, UDP
    // Length, id and payload differ, but none of them is part of the flow.
    EXPECT_EQ(frame_flow_hash(udp_frame(v6, 100, 1, 9)), frame_flow_hash(udp_frame(v6, 30, 2, 3)));
    Frame other = tcp_frame({.v6 = v6, .payload = 100});
    other[v6 ? ETH + 8 : ETH + 12] ^= 1;  // source address
    EXPECT_NE(frame_flow_hash(other), a);
    Frame cut = tcp_frame({.v6 = v6, .payload = 100});
    // One byte short of a full IP header.
    cut.resize(ETH + (v6 ? 39 : 19));
    EXPECT_EQ(frame_flow_hash(cut), 0u);
  }
  Frame first = udp_frame(false, 100, 7, 0, 1000), second = udp_frame(false, 100, 7, 0, 2000);
  for (Frame* f : {&first, &second}) wr16(*f, ETH + 6, 0x2000);  // more fragments follow
  // The ports differ but must not count, since later fragments carry no UDP header and would
  // otherwise land in another flow.
  EXPECT_EQ(frame_flow_hash(first), frame_flow_hash(second));
  Frame arp = tcp_frame({.payload = 10});
  wr16(arp, 12, 0x0806);
  EXPECT_EQ(frame_flow_hash(arp), 0u);
  // Too short even for an Ethernet header.
  EXPECT_EQ(frame_flow_hash(Frame(10, 0)), 0u);
}

}  // namespace
}  // namespace tovmira
