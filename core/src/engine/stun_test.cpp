#include "engine/stun.hpp"

#include <gtest/gtest.h>

#include <string>

#include "foundations/encoding.hpp"

namespace tovmira {
namespace {

Bytes unhex(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return *hex_decode(s);
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Published STUN test vectors (RFC 5769).
const char* const SAMPLE_REQUEST =
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf";
const char* const SAMPLE_IPV4_RESPONSE =
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96";
const char* const SAMPLE_IPV6_RESPONSE =
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c";
const char* const SAMPLE_LONG_TERM_REQUEST =
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66";

TransactionId txid_of(const Bytes& m) {
  TransactionId id{};
  std::copy(m.begin() + 8, m.begin() + 20, id.begin());
  return id;
}

// HMAC-SHA1 of the message up to its MESSAGE-INTEGRITY, with the length field ending there.
bool integrity_holds(const Bytes& msg, ByteView key) {
  auto m = stun_decode(msg);
  if (!m) return false;
  std::size_t at = STUN_HEADER;
  for (const auto& a : m->attributes) {
    if (a.type == STUN_ATTR_MESSAGE_INTEGRITY) {
      Bytes head(msg.begin(), msg.begin() + long(at));
      const std::size_t len = at + 24 - STUN_HEADER;
      head[2] = uint8_t(len >> 8);
      head[3] = uint8_t(len);
      auto mac = hmac_sha1(key, head);
      return a.value.size() == 20 && std::equal(mac.begin(), mac.end(), a.value.begin());
    }
    at += 4 + ((a.value.size() + 3) & ~std::size_t{3});
  }
  return false;
}

TEST(Stun, BindingRequestGoldenBytes) {
  TransactionId id{};
  for (int i = 0; i < 12; ++i) id[i] = uint8_t(0xa0 + i);
  EXPECT_EQ(hex_encode(stun_binding_request(id)),
            "0001000c2112a442a0a1a2a3a4a5a6a7a8a9aaab"
            "80220007746f766d69726100");
}

TEST(Stun, SampleRequestDecodesAndIntegrityHolds) {
  Bytes raw = unhex(SAMPLE_REQUEST);
  auto m = stun_decode(raw);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, 0x0001);
  EXPECT_EQ(m->txid, txid_of(raw));
  ASSERT_EQ(m->attributes.size(), 6u);
  EXPECT_EQ(m->attributes[0], (StunAttribute{0x8022, text("STUN test client")}));
  EXPECT_EQ(m->attributes[3], (StunAttribute{0x0006, text("evtj:h6vY")}));
  EXPECT_EQ(m->attributes[5].type, 0x8028);
  EXPECT_TRUE(integrity_holds(raw, text("VOkJxbRl1RmTxUk/WvJxBt")));
  EXPECT_FALSE(integrity_holds(raw, text("VOkJxbRl1RmTxUk/WvJxBT")));
  raw[30] ^= 1;
  EXPECT_FALSE(integrity_holds(raw, text("VOkJxbRl1RmTxUk/WvJxBt")));
}

TEST(Stun, SampleResponsesGiveTheMappedAddress) {
  Bytes v4 = unhex(SAMPLE_IPV4_RESPONSE);
  auto m = stun_decode(v4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, STUN_BINDING_SUCCESS);
  EXPECT_EQ(stun_mapped_address(*m), parse_endpoint("192.0.2.1:32853"));
  EXPECT_TRUE(integrity_holds(v4, text("VOkJxbRl1RmTxUk/WvJxBt")));
  // The IPv6 answer holds no IPv4 address.
  Bytes v6 = unhex(SAMPLE_IPV6_RESPONSE);
  auto m6 = stun_decode(v6);
  ASSERT_TRUE(m6);
  EXPECT_EQ(stun_mapped_address(*m6), std::nullopt);
  EXPECT_TRUE(integrity_holds(v6, text("VOkJxbRl1RmTxUk/WvJxBt")));
}

TEST(Stun, LongTermSampleIsReproducedByteForByte) {
  const Bytes raw = unhex(SAMPLE_LONG_TERM_REQUEST);
  // The password after SASLprep is "TheMatrIX".
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  auto key = md5(text(user + ":example.org:TheMatrIX"));
  std::vector<StunAttribute> attrs = {
      {0x0006, text(user)}, {0x0015, text("f//499k954d6OL34oL9FSTvy64sA")}, {0x0014, text("example.org")}};
  EXPECT_EQ(hex_encode(stun_encode(0x0001, txid_of(raw), attrs, ByteView(key))), hex_encode(raw));
}

TEST(Stun, XorAddressValue) {
  auto ep = *parse_endpoint("192.0.2.1:32853");
  EXPECT_EQ(hex_encode(stun_xor_address_value(ep)), "0001a147e112a643");
  auto v = stun_xor_address_value(ep);
  EXPECT_EQ(stun_xor_address(v), ep);
}

TEST(Stun, DecoderRefusals) {
  const Bytes good = unhex(SAMPLE_IPV4_RESPONSE);
  EXPECT_TRUE(stun_decode(good));
  EXPECT_FALSE(stun_decode(ByteView(good.data(), 19)));
  Bytes b = good;
  b[0] = 0x40;  // top bits of the type
  EXPECT_FALSE(stun_decode(b));
  b = good;
  b[0] = 0x3f;
  EXPECT_TRUE(stun_decode(b));
  b = good;
  b[4] ^= 1;  // cookie
  EXPECT_FALSE(stun_decode(b));
  b = good;
  b[3] += 4;  // length past the datagram
  EXPECT_FALSE(stun_decode(b));
  // A header alone is a message without attributes.
  auto h = stun_decode(ByteView(good.data(), 20));
  EXPECT_FALSE(h);  // its length still says 0x3c
  b.assign(good.begin(), good.begin() + 20);
  b[2] = b[3] = 0;
  h = stun_decode(b);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->attributes.empty());
}

TEST(Stun, TruncatedAttributeKeepsThoseBefore) {
  // SOFTWARE then an XOR-MAPPED-ADDRESS claiming 12 bytes of which 8 are there; the header's
  // length covers what the datagram holds.
  Bytes b = unhex("01010018 2112a442 000000000000000000000000"
                  "80220003 616263 00"
                  "0020000c 0001a147e112a643");
  b[3] = uint8_t(b.size() - 20);
  auto m = stun_decode(b);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->attributes.size(), 1u);
  EXPECT_EQ(m->attributes[0], (StunAttribute{0x8022, text("abc")}));
  // Reading stops at the length in the header even when more bytes follow.
  Bytes c = unhex("01010008 2112a442 000000000000000000000000 00200008 0001a147e112a643 0001000800010001c0000201");
  auto mc = stun_decode(c);
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->attributes.size(), 1u);
  // A 3-byte tail cannot hold an attribute header.
  Bytes d = unhex("01010003 2112a442 000000000000000000000000 002000");
  auto md = stun_decode(d);
  ASSERT_TRUE(md);
  EXPECT_TRUE(md->attributes.empty());
}

TEST(Stun, MappedAddressRules) {
  const TransactionId id{};
  auto xor_v4 = stun_xor_address_value(*parse_endpoint("203.0.113.5:40000"));
  Bytes xor_attr(xor_v4.begin(), xor_v4.end());
  Bytes plain = unhex("0001 1f40 c6336401");  // 198.51.100.1:8000
  Bytes v6 = unhex("0002a1470113a9faa5d3f179bc25f4b5bed2b9d9");
  struct Case {
    std::vector<StunAttribute> attrs;
    std::optional<Endpoint> want;
  } cases[] = {
      {{{0x0020, xor_attr}}, parse_endpoint("203.0.113.5:40000")},
      {{{0x0001, plain}}, parse_endpoint("198.51.100.1:8000")},
      {{{0x0001, plain}, {0x0020, xor_attr}}, parse_endpoint("203.0.113.5:40000")},  // XOR first
      {{{0x0020, v6}, {0x0001, plain}}, parse_endpoint("198.51.100.1:8000")},       // IPv6 XOR, v4 plain
      {{{0x0020, Bytes(xor_attr.begin(), xor_attr.begin() + 7)}}, std::nullopt},     // short
      {{{0x0020, v6}, {0x0020, xor_attr}}, std::nullopt},  // a second XOR attribute is not read
      {{{0x0001, v6}, {0x0001, plain}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = stun_decode(stun_encode(STUN_BINDING_SUCCESS, id, c.attrs));
    ASSERT_TRUE(m);
    EXPECT_EQ(stun_mapped_address(*m), c.want);
  }
}

TEST(Stun, EncodeRoundTripPadsAndAddsIntegrity) {
  const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::vector<StunAttribute> attrs = {{0x0006, text("alice")}, {0x000D, {0, 0, 2, 0x58}}};
  const Bytes key = text("k");
  Bytes m = stun_encode(0x0003, id, attrs, ByteView(key));
  EXPECT_EQ(m.size(), 20u + 12 + 8 + 24);
  EXPECT_EQ(m[2] * 256 + m[3], 44);
  EXPECT_EQ(m[29], 0);  // padding of "alice"
  auto d = stun_decode(m);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->attributes.size(), 3u);
  EXPECT_EQ(d->attributes[0], attrs[0]);
  EXPECT_EQ(d->attributes[1], attrs[1]);
  EXPECT_EQ(d->attributes[2].type, STUN_ATTR_MESSAGE_INTEGRITY);
  EXPECT_TRUE(integrity_holds(m, key));
}

}  // namespace
}  // namespace tovmira
