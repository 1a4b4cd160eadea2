// Our primitives against OpenSSL on random inputs (OpenSSL only as the oracle of these tests).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <random>

#include "foundations/crypto.hpp"

namespace tovmira {
namespace {

// Uses the low byte of each draw. The tests seed the generator with fixed numbers, so a failing
// input comes up again on the next run.
Bytes random_buffer(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

template <std::size_t N>
std::array<uint8_t, N> random_array(std::mt19937& rng) {
  std::array<uint8_t, N> a{};
  for (auto& c : a) c = uint8_t(rng());
  return a;
}

// Keeps ciphertext and tag apart, the way the in-place functions handle them.
struct Sealed {
  Bytes ct;
  Tag16 tag;
};

// Produces the reference result. The order of calls is fixed by the library: associated data, then
// plaintext, then the final step, and only after that can the tag be read.
Sealed openssl_seal(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 16 spare bytes keep the output pointer valid for an empty plaintext; the resize at the end
  // cuts them off.
  Sealed out{Bytes(plain.size() + 16), {}};
  int len = 0, total = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()), 1);
  // A null output buffer tells the library that this input is associated data.
  if (!ad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), int(ad.size()));
  EVP_EncryptUpdate(ctx, out.ct.data(), &len, plain.data(), int(plain.size()));
  total = len;
  EVP_EncryptFinal_ex(ctx, out.ct.data() + total, &len);
  total += len;
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.tag.data());
  EVP_CIPHER_CTX_free(ctx);
  out.ct.resize(std::size_t(total));
  return out;
}

TEST(CryptoOpenssl, AeadMatchesEvpChaCha20Poly1305) {
  std::mt19937 rng(20240601);
  std::vector<std::size_t> lengths;
  // Running through every short length covers each possible partial block. The two long ones
  // exceed 1024 bytes, the 16-block batch of the widest ChaCha20 variant.
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.push_back(1414);
  lengths.push_back(65503);
  for (std::size_t n : lengths) {
    // No associated data, two partial 16-byte blocks and one full block, so the tag is tested with
    // and without zero padding after it.
    for (std::size_t adlen : {0u, 3u, 13u, 16u}) {
      SCOPED_TRACE("length " + std::to_string(n) + " ad " + std::to_string(adlen));
      const Key32 key = random_array<32>(rng);
      const Nonce12 nonce = random_array<12>(rng);
      const Bytes ad = random_buffer(rng, adlen);
      const Bytes plain = random_buffer(rng, n);
      const Sealed ref = openssl_seal(key, nonce, ad, plain);

      Bytes data = plain;
      const Tag16 tag = aead_seal_inplace(key, nonce, ad, data);
      ASSERT_EQ(data, ref.ct);
      ASSERT_EQ(tag, ref.tag);

      // Opens OpenSSL's ciphertext rather than our own, so that matching mistakes in sealing and
      // opening cannot cancel out.
      Bytes opened = ref.ct;
      ASSERT_TRUE(aead_open_inplace(key, nonce, ad, opened, ref.tag.data()));
      ASSERT_EQ(opened, plain);
    }
  }
}

TEST(CryptoOpenssl, SealedMessagesFromOpensslOpen) {
  std::mt19937 rng(99);
  for (std::size_t n : {0u, 1u, 64u, 1000u}) {
    const Key32 key = random_array<32>(rng);
    const Nonce12 nonce = random_array<12>(rng);
    const Bytes plain = random_buffer(rng, n);
    const Sealed ref = openssl_seal(key, nonce, AEAD_LABEL, plain);
    // Builds the layout aead_open expects: nonce, ciphertext, tag. With n = 0 the message has 28
    // bytes, the shortest that is accepted.
    Bytes msg(nonce.begin(), nonce.end());
    msg.insert(msg.end(), ref.ct.begin(), ref.ct.end());
    msg.insert(msg.end(), ref.tag.begin(), ref.tag.end());
    EXPECT_EQ(aead_open(key, msg), plain) << n;
  }
}

TEST(CryptoOpenssl, ChaCha20MatchesEvpAtAnyCounter) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    const Key32 key = random_array<32>(rng);
    const Nonce12 nonce = random_array<12>(rng);
    // Every fourth round starts among the last eight counter values, where wrapping is near; the
    // others start anywhere.
    const uint32_t counter = round % 4 == 0 ? 0xffffffffu - uint32_t(rng() % 8) : uint32_t(rng());
    const std::size_t n = rng() % 2000;
    // OpenSSL stops at the 32-bit wrap differently; stay below it.
    if (uint64_t(counter) + (n + 63) / 64 > 0xffffffffull) continue;
    const Bytes plain = random_buffer(rng, n);
    uint8_t iv[16];
    // The library's 16-byte iv begins with the block counter, low byte first, followed by the
    // nonce. Counter 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) iv[i] = uint8_t(counter >> (8 * i));
    std::memcpy(iv + 4, nonce.data(), 12);
    // One extra byte keeps the buffer from being empty when n is 0.
    Bytes ref(n + 1);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, ref.data(), &len, plain.data(), int(n));
    EVP_CIPHER_CTX_free(ctx);
    ref.resize(n);
    Bytes data = plain;
    chacha20_xor(key, counter, nonce, data);
    ASSERT_EQ(data, ref) << n << " at counter " << counter;
  }
}

TEST(CryptoOpenssl, Poly1305MatchesEvpMac) {
  std::mt19937 rng(8);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  ASSERT_NE(mac, nullptr);
  for (std::size_t n = 0; n <= 200; ++n) {
    const Bytes key = random_buffer(rng, 32);
    const Bytes msg = random_buffer(rng, n);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_init(ctx, key.data(), key.size(), nullptr);
    EVP_MAC_update(ctx, msg.data(), msg.size());
    uint8_t ref[16];
    std::size_t len = 0;
    EVP_MAC_final(ctx, ref, &len, sizeof ref);
    EVP_MAC_CTX_free(ctx);

    Poly1305State st;
    poly1305_init(st, key.data());
    std::size_t off = 0;
    // Whole blocks go in one by one, and false adds the 2^128 bit to each.
    for (; off + 16 <= n; off += 16) poly1305_blocks(st, msg.data() + off, false);
    // A partial block carries its own end mark, a 1 byte right after the message, in place of the
    // 2^128 bit. For n = 20, four bytes are copied and last[4] is set. Multiples of 16, including
    // 0, skip this.
    if (off < n) {
      uint8_t last[16] = {};
      std::memcpy(last, msg.data() + off, n - off);
      last[n - off] = 0x01;
      poly1305_blocks(st, last, true);
    }
    uint8_t tag[16];
    poly1305_finish(st, tag);
    ASSERT_EQ(0, std::memcmp(tag, ref, 16)) << n;
  }
  EVP_MAC_free(mac);
}

TEST(CryptoOpenssl, HashesAndHmacsMatch) {
  std::mt19937 rng(1);
  // Covers the padding limits several times over, such as 55 and 56 bytes, where a second padding
  // block becomes necessary.
  for (std::size_t n = 0; n <= 300; ++n) {
    const Bytes msg = random_buffer(rng, n);
    // Keys of 0 to 149 bytes fall on both sides of the 64-byte block, so keys that must be hashed
    // first are tested too.
    const Bytes key = random_buffer(rng, rng() % 150);
    // Sized for the longest digest; the shorter ones fill just the front, and the comparisons
    // below read no further.
    uint8_t ref[32];
    unsigned len = 0;
    EVP_Digest(msg.data(), n, ref, &len, EVP_sha256(), nullptr);
    ASSERT_EQ(0, std::memcmp(sha256(msg).data(), ref, 32)) << n;
    EVP_Digest(msg.data(), n, ref, &len, EVP_sha1(), nullptr);
    ASSERT_EQ(0, std::memcmp(sha1(msg).data(), ref, 20)) << n;
    EVP_Digest(msg.data(), n, ref, &len, EVP_md5(), nullptr);
    ASSERT_EQ(0, std::memcmp(md5(msg).data(), ref, 16)) << n;
    HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), n, ref, &len);
    ASSERT_EQ(0, std::memcmp(hmac_sha256(key, msg).data(), ref, 32)) << n;
    HMAC(EVP_sha1(), key.data(), int(key.size()), msg.data(), n, ref, &len);
    ASSERT_EQ(0, std::memcmp(hmac_sha1(key, msg).data(), ref, 20)) << n;
  }
  // One mebibyte sends 16384 blocks through a single compress call.
  const Bytes big = random_buffer(rng, 1 << 20);
  uint8_t ref[32];
  unsigned len = 0;
  EVP_Digest(big.data(), big.size(), ref, &len, EVP_sha256(), nullptr);
  EXPECT_EQ(0, std::memcmp(sha256(big).data(), ref, 32));
}

TEST(CryptoOpenssl, Pbkdf2Matches) {
  std::mt19937 rng(2);
  for (int round = 0; round < 40; ++round) {
    // Passwords beyond 64 bytes are hashed first, and salts of 64 bytes or more take the
    // whole-block path, so both cases occur here.
    const Bytes pw = random_buffer(rng, rng() % 100);
    const Bytes salt = random_buffer(rng, rng() % 80);
    // Gives 2 to 301 iterations, in keeping with the minimum of 2 that callers must respect.
    const uint32_t iterations = 2 + rng() % 300;
    uint8_t ref[32];
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pw.data()), int(pw.size()), salt.data(),
                      int(salt.size()), int(iterations), EVP_sha256(), 32, ref);
    ASSERT_EQ(0, std::memcmp(pbkdf2_hmac_sha256(pw, salt, iterations).data(), ref, 32)) << round;
  }
  // The invite-code strength, once.
  const uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  uint8_t ref[32];
  PKCS5_PBKDF2_HMAC("secret", 6, salt, 16, 200000, EVP_sha256(), 32, ref);
  // Spelled out letter by letter so that the array has no terminating zero, which would otherwise
  // count as a seventh password byte.
  const uint8_t pw[] = {'s', 'e', 'c', 'r', 'e', 't'};
  EXPECT_EQ(0, std::memcmp(pbkdf2_hmac_sha256(pw, salt, 200000).data(), ref, 32));
}

}  // namespace
}  // namespace tovmira
