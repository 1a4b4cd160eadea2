// The packet seal is the standard ChaCha20-Poly1305 AEAD: OpenSSL must agree byte for byte.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "engine/peer_packet.hpp"

namespace tovmira {
namespace {

TEST(PeerPacketOpenssl, SealMatchesOpensslAead) {
  Key32 key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = uint8_t(0x80 + i);
  for (std::size_t n : {0u, 1u, 63u, 64u, 65u, 1500u}) {
    std::atomic<uint64_t> seq{0x0102030405060708ull};
    std::vector<uint8_t> buf(n + SEAL_OVERHEAD);
    std::vector<uint8_t> plain(n);
    for (std::size_t i = 0; i < n; ++i) plain[i] = buf[PAYLOAD_OFFSET + i] = uint8_t(i ^ 0x5a);
    seal_packet_with(key, 0xdeadbeef, seq, PacketType::Frame, buf, n);
    const uint8_t* h = buf.data() + PACKET_RESERVE;
    uint8_t nonce[12] = {0, 0, 0, 0};
    std::copy(h + 5, h + 13, nonce + 4);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce), 1);
    int len = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, h, PACKET_HEADER), 1);
    std::vector<uint8_t> ct(n + 16);
    if (n) {
      ASSERT_EQ(EVP_EncryptUpdate(ctx, ct.data(), &len, plain.data(), int(n)), 1);
    }
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, ct.data(), &len), 1);
    uint8_t tag[16];
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag), 1);
    EVP_CIPHER_CTX_free(ctx);

    EXPECT_TRUE(std::equal(ct.begin(), ct.begin() + n, buf.begin() + PAYLOAD_OFFSET)) << n;
    EXPECT_TRUE(std::equal(tag, tag + 16, buf.begin() + PAYLOAD_OFFSET + n)) << n;
  }
}

}  // namespace
}  // namespace tovmira
