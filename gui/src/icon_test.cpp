#include "icon.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

uint32_t be32(const std::vector<uint8_t>& b, std::size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

TEST(Icon, PngSizesAndBlocks) {
  auto p64 = encode_png(64, 64, render_icon(64, IconState::on, true));
  EXPECT_EQ(p64.size(), 16516u);
  EXPECT_EQ(be32(p64, 33), 16459u);                 // IDAT length
  EXPECT_EQ(p64[41 + 2], 0x01);                     // one stored block, the last
  auto p256 = encode_png(256, 256, render_icon(256, IconState::off, false));
  EXPECT_EQ(p256.size(), 262488u);
  // Five stored blocks: four of 65535 bytes and one of 260.
  std::size_t at = 41 + 2;
  for (int k = 0; k < 5; ++k) {
    const unsigned len = p256[at + 1] | (p256[at + 2] << 8);
    EXPECT_EQ(p256[at], k == 4 ? 1 : 0);
    EXPECT_EQ(len, k == 4 ? 260u : 65535u);
    at += 5 + len;
  }
}

TEST(Icon, PngChunkCrcMatchesKnownValue) {
  // The CRC of an empty IEND chunk is fixed by the format.
  std::vector<uint8_t> out;
  png_write_chunk(out, "IEND", {});
  const std::vector<uint8_t> want = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  EXPECT_EQ(out, want);
}

TEST(Icon, PixelFacts) {
  for (uint32_t n : {16u, 64u}) {
    auto px = render_icon(n, IconState::on, true);
    ASSERT_EQ(px.size(), n * n * 4);
    // Corners lie outside the rounded square: fully transparent, all zero.
    for (std::size_t k : {std::size_t(0), std::size_t(n - 1) * 4, std::size_t(n * n - 1) * 4})
      for (int c = 0; c < 4; ++c) EXPECT_EQ(px[k + c], 0) << n;
  }
  // The centre takes the state colour.
  struct Case {
    IconState s;
    uint8_t r, g, b;
  } cases[] = {{IconState::off, 0x8A, 0x93, 0xA3},
               {IconState::busy, 0xFF, 0xB3, 0x00},
               {IconState::on, 0x3D, 0xDC, 0x84}};
  for (const auto& c : cases) {
    auto px = render_icon(64, c.s, false);
    const std::size_t k = (32 * 64 + 32) * 4;
    EXPECT_EQ(px[k], c.r);
    EXPECT_EQ(px[k + 1], c.g);
    EXPECT_EQ(px[k + 2], c.b);
    EXPECT_EQ(px[k + 3], 255);
  }
}

TEST(Icon, IcoDirectory) {
  auto ico = encode_ico();
  ASSERT_GE(ico.size(), 118u);
  EXPECT_EQ(ico[2] | (ico[3] << 8), 1);
  EXPECT_EQ(ico[4] | (ico[5] << 8), 7);
  const unsigned sizes[] = {16, 24, 32, 48, 64, 128, 256};
  uint32_t offset = 118;
  for (int k = 0; k < 7; ++k) {
    const uint8_t* e = &ico[6 + 16 * k];
    EXPECT_EQ(e[0], sizes[k] == 256 ? 0 : sizes[k]);
    EXPECT_EQ(e[1], e[0]);
    const uint32_t len = e[8] | (e[9] << 8) | (e[10] << 16) | (uint32_t(e[11]) << 24);
    const uint32_t off = e[12] | (e[13] << 8) | (e[14] << 16) | (uint32_t(e[15]) << 24);
    EXPECT_EQ(off, offset);
    EXPECT_EQ(ico[off + 1], 'P');
    offset += len;
  }
  EXPECT_EQ(offset, ico.size());
}

TEST(Icon, SvgHasTwentyFiveLines) {
  const std::string s = icon_svg_text();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 25);
  EXPECT_EQ(s.back(), '\n');
  EXPECT_NE(s.find("cx=\"23.15\" cy=\"34.50\""), std::string::npos);
}

}  // namespace
}  // namespace tovmira
