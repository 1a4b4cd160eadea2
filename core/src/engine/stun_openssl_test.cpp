// MESSAGE-INTEGRITY is HMAC-SHA1: OpenSSL must agree, also for keys past one block.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "engine/stun.hpp"

namespace tovmira {
namespace {

TEST(StunOpenssl, IntegrityMatchesOpensslHmac) {
  const TransactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  for (std::size_t key_len : {0u, 16u, 64u, 65u, 200u}) {
    Bytes key(key_len);
    for (std::size_t i = 0; i < key_len; ++i) key[i] = uint8_t(i * 7 + 1);
    std::vector<StunAttribute> attrs = {{0x0019, {17, 0, 0, 0}}, {0x0006, Bytes(key_len % 13 + 1, 'u')}};
    Bytes m = stun_encode(0x0003, id, attrs, ByteView(key));
    const std::size_t body = m.size() - 24;
    unsigned char mac[20];
    unsigned int mac_len = 0;
    ASSERT_TRUE(HMAC(EVP_sha1(), key.data(), int(key.size()), m.data(), body, mac, &mac_len));
    ASSERT_EQ(mac_len, 20u);
    EXPECT_EQ(m[body + 1], 0x08);
    EXPECT_EQ(m[body + 3], 20);
    EXPECT_TRUE(std::equal(mac, mac + 20, m.begin() + long(body) + 4)) << key_len;
  }
}

}  // namespace
}  // namespace tovmira
