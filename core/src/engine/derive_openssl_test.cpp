// Cross-check of the derivations against OpenSSL's SHA-256 over the same byte layouts.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "engine/derive.hpp"
#include "foundations/encoding.hpp"

namespace tovmira {
namespace {

std::string ossl_hex(const std::string& msg, std::size_t n = 32) {
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md);
  return hex_encode(std::span<const uint8_t>(md, n));
}

TEST(DeriveOpenssl, LabelledHashes) {
  for (auto [secret, topic] : {std::pair{"s3cret", "/games/"}, {"", "x"}, {"long secret text \xc3\xa9", "a/b/c"}}) {
    std::string s(secret), t(topic);
    EXPECT_EQ(hex_encode(derive_network_key(s, t)), ossl_hex(std::string("tvm-key") + '\0' + s + '\0' + t));
    EXPECT_EQ(derive_topic_id(t, s), ossl_hex(std::string("tvm-topic") + '\0' + t + '\0' + s, 12));
  }
}

TEST(DeriveOpenssl, PacketKeyAndVirtualIp) {
  Key32 nk = derive_network_key("k", "t");
  DeviceId dev{9, 8, 7, 6, 5, 4, 3, 2};
  SessionId sid{};
  sid.fill(0xAB);
  std::string msg(nk.begin(), nk.end());
  msg.append(dev.begin(), dev.end());
  msg.append(sid.begin(), sid.end());
  EXPECT_EQ(hex_encode(derive_packet_key(nk, dev, sid)), ossl_hex(msg));

  std::string vmsg(dev.begin(), dev.end());
  vmsg += std::string{'\0', '\0', '\x01', '\x02'};  // attempt 258
  unsigned char md[32];
  SHA256(reinterpret_cast<const unsigned char*>(vmsg.data()), vmsg.size(), md);
  uint32_t h = (uint32_t{md[0]} << 24) | (uint32_t{md[1]} << 16) | (uint32_t{md[2]} << 8) | md[3];
  EXPECT_EQ(derive_virtual_ip(Ipv4{0x0A000000}, 8, dev, 258).value, 0x0A000000u + 1 + h % ((1u << 24) - 2));
}

}  // namespace
}  // namespace tovmira
