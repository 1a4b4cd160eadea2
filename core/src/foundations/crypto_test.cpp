/*
 * Checks the hashes, MACs, key derivation, ChaCha20, Poly1305, the combined cipher and the random
 * source, in two ways. Fixed published answers pin down the plain code; the paths for particular
 * CPU features are then compared with that plain code on random input. The second kind leans on
 * the first, since a fault shared by both sides of a comparison would show only against a fixed
 * answer. Paths the running CPU lacks are passed over, so a passing run speaks for that machine's
 * paths alone. The mt19937 generators have fixed seeds and repeat from run to run, while
 * random_bytes and aead_seal do not.
 */
#include "foundations/crypto.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "foundations/crypto_internal.hpp"
#include "platform/random.hpp"

namespace tovmira {
namespace {

// Gives two lower-case digits per byte, high half first. The expected digests are compared as
// text, so they must be written in lower case too.
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Reads digits in pairs without checking them. The bound `i + 1 < s.size()` leaves out an unpaired
// last digit and gives an empty result for empty text.
Bytes unhex(std::string_view s) {
  Bytes out;
  // ASCII digits sort below the letters, so one comparison tells them apart. OR with 0x20 folds
  // upper case to lower: 'B' is 0x42, becomes 0x62, and yields 1 + 10 = 11.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(nib(s[i]) << 4 | nib(s[i + 1])));
  return out;
}

// The view borrows the characters, so the string behind it must outlive every use of the result.
ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Fixed-size keys and nonces from hex. The text must decode to at most N bytes, because the copy
// runs to the end of the decoded data; a shorter text leaves zeros at the end.
template <std::size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  std::array<uint8_t, N> a{};
  Bytes b = unhex(h);
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// Keeps the low eight bits of each generator output. With a fixed seed the bytes depend on the
// order of calls, so adding a call shifts all later input of that test.
Bytes random_buffer(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// 114 bytes, that is one whole 64-byte block and 50 bytes of a second, so encrypting it also
// covers a partial last block.
const std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// One input serves both hashes: they share the 64-byte block and the padding rule, so the same
// lengths are awkward for each.
struct HashCase {
  std::string input;
  const char* sha256;
  const char* sha1;
};

// Padding adds a 0x80 byte and an 8-byte length. 55 + 9 = 64 still fits one block, while 56 + 9 =
// 65 needs a second. The million-byte input is 15,625 whole blocks, with the padding in a block of
// its own.
TEST(Sha, PublishedDigests) {
  const HashCase cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // Lengths around the padding boundary: one block, two blocks, exactly one block.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
       "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
       "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34",
       "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
       "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    // Failures are labelled by length, since printing a million-character input would bury the
    // message.
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(hex(sha256(text(c.input))), c.sha256);
    EXPECT_EQ(hex(sha1(text(c.input))), c.sha1);
  }
}

// The 62-character input spills its padding into a second block, and the 80-digit input has more
// than a block of data.
TEST(Md5, Rfc1321Suite) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hex(md5(text(in))), want) << in;
}

TEST(MdPad, LengthAndByteOrder) {
  for (std::size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 119u, 120u}) {
    Bytes msg(n, 0x61);
    // The flag picks the byte order of the length field: big-endian for the SHA functions,
    // little-endian for MD5.
    Bytes be = md_pad(msg, false), le = md_pad(msg, true);
    ASSERT_EQ(be.size() % 64, 0u);
    // The smallest multiple of 64 that holds n + 9 bytes. For n = 55, 63 / 64 is 0 and the size is
    // 64; for n = 56, 64 / 64 is 1 and the size is 128.
    EXPECT_EQ(be.size(), (n + 8) / 64 * 64 + 64) << n;
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), be.begin()));
    EXPECT_EQ(be[n], 0x80);
    // Zeros fill the gap between the 0x80 marker and the length field. At n = 55 the gap is empty
    // and the loop does not run.
    for (std::size_t i = n + 1; i < be.size() - 8; ++i) ASSERT_EQ(be[i], 0) << n;
    // The length counts bits. For n = 120 it is 960, or 0x3c0, so the big-endian field ends in 03
    // c0 and the little-endian one starts with c0 03.
    const uint64_t bits = n * 8;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(be[be.size() - 8 + i], uint8_t(bits >> (56 - 8 * i)));
      EXPECT_EQ(le[le.size() - 8 + i], uint8_t(bits >> (8 * i)));
    }
  }
}

struct MacCase {
  Bytes key;
  Bytes msg;
  const char* want;
};

// HMAC fills keys shorter than the 64-byte block with zeros, as for the 4, 20 and 25-byte keys
// here. The 131-byte keys are longer than a block and are hashed first.
TEST(Hmac, Rfc4231Sha256) {
  const MacCase cases[] = {
      {Bytes(20, 0x0b), Bytes(text("Hi There").begin(), text("Hi There").end()),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {unhex("4a656665"), unhex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), unhex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579"
                               "202d2048617368204b6579204669727374"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(c.key, c.msg)), c.want);
  const std::string_view long_msg =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  EXPECT_EQ(hex(hmac_sha256(Bytes(131, 0xaa), text(long_msg))),
            "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2");
}

TEST(Hmac, Rfc2202Sha1) {
  EXPECT_EQ(hex(hmac_sha1(Bytes(20, 0x0b), text("Hi There"))), "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hex(hmac_sha1(text("Jefe"), text("what do ya want for nothing?"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // An 80-byte key exceeds the block, so this case takes the branch that first hashes the key down
  // to 20 bytes.
  EXPECT_EQ(hex(hmac_sha1(Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

// Two iterations are the fewest that need a second HMAC result folded into the first; the larger
// counts run that loop at length.
TEST(Pbkdf2, PublishedVectors) {
  EXPECT_EQ(hex(pbkdf2_hmac_sha256(text("password"), text("salt"), 2)),
            "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43");
  EXPECT_EQ(hex(pbkdf2_hmac_sha256(text("password"), text("salt"), 4096)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  EXPECT_EQ(hex(pbkdf2_hmac_sha256(text("Password"), text("NaCl"), 80000)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
}

// Rebuilds the derivation from plain hmac_sha256 calls, which the vectors above check, and
// compares it with the real function at three iterations.
TEST(Pbkdf2, MatchesHmacChainForLongSalt) {
  // Salts that fill a block or more take the multi-block path of the first HMAC.
  for (std::size_t n : {59u, 60u, 64u, 100u, 130u}) {
    Bytes salt(n, 0x5a);
    Bytes m = salt;
    // The output block number as a big-endian 32-bit value. It is 1 because the 32 bytes wanted
    // are one SHA-256 result.
    m.insert(m.end(), {0, 0, 0, 1});
    auto u = hmac_sha256(text("pw"), m);
    auto acc = u;
    // Two rounds, as the first of the three iterations is already in `u` and `acc`. Each round
    // hashes the previous `u`, not the running XOR; feeding back `acc` would give another key.
    for (int i = 1; i < 3; ++i) {
      u = hmac_sha256(text("pw"), u);
      for (int j = 0; j < 32; ++j) acc[j] ^= u[j];
    }
    EXPECT_EQ(pbkdf2_hmac_sha256(text("pw"), salt, 3), acc) << n;
  }
}

// This vector anchors the keystream comparisons below, whose expected bytes all come from
// chacha20_block.
TEST(ChaCha20, Rfc8439Block) {
  auto key = arr<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = arr<12>("000000090000004a00000000");
  EXPECT_EQ(hex(chacha20_block(key, 1, nonce)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

TEST(ChaCha20, Rfc8439Encryption) {
  auto key = arr<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto nonce = arr<12>("000000000000004a00000000");
  // The cipher works in place, so it needs a writable copy of the constant text.
  Bytes data(text(kSunscreen).begin(), text(kSunscreen).end());
  chacha20_xor(key, 1, nonce, data);
  EXPECT_EQ(hex(data),
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dab"
            "cd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806"
            "818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d");
}

// The keystream from block `counter` on, one block at a time through the plain code.
Bytes scalar_keystream(const Key32& key, uint32_t counter, const Nonce12& nonce, std::size_t n) {
  Bytes ks;
  // The 32-bit counter wraps from 0xffffffff to 0, and the comparison starting at 0xfffffffb
  // relies on that.
  for (uint32_t c = counter; ks.size() < n; ++c) {
    auto b = chacha20_block(key, c, nonce);
    ks.insert(ks.end(), b.begin(), b.end());
  }
  // Drops the unused end of the last block. For n = 0 no block is made and the result is empty.
  ks.resize(n);
  return ks;
}

// Calls each block routine directly, to check its output, how many blocks it reports and the
// counter it leaves behind. A caller needs all three to hand the remaining blocks to another
// routine.
TEST(ChaCha20, VectorPathsMatchBlockFunction) {
  std::mt19937 rng(7);
  // `width` is the number of blocks a routine takes at a time; it leaves any smaller remainder
  // undone.
  struct Path {
    const char* name;
    crypto_detail::ChachaVariant fn;
    std::size_t width;
    bool available;
  };
  const Path paths[] = {
      {"scalar", crypto_detail::chacha20_xor_scalar, 1, true},
      {"sse2", crypto_detail::chacha20_xor_sse2, 4, true},
      {"avx2", crypto_detail::chacha20_xor_avx2, 8, crypto_detail::cpu_has_avx2()},
      {"avx512vl", crypto_detail::chacha20_xor_avx512vl, 8, crypto_detail::cpu_has_avx512vl()},
      {"avx512", crypto_detail::chacha20_xor_avx512, 16, crypto_detail::cpu_has_avx512vl()},
  };
  for (const auto& path : paths) {
    if (!path.available) {
      std::printf("note: %s not available on this CPU, not checked\n", path.name);
      continue;
    }
    // The last start value puts the wrap inside a batch: four at a time, the low bytes run fb to
    // fe, then ff, 0, 1, 2. A carry out of the counter word would show up here.
    for (uint32_t counter : {0u, 1u, 7u, 0xfffffffbu}) {
      for (std::size_t blocks : {0u, 1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 21u, 33u}) {
        SCOPED_TRACE(std::string(path.name) + " counter " + std::to_string(counter) + " blocks " +
                     std::to_string(blocks));
        auto key = arr<32>(hex(random_buffer(rng, 32)));
        auto nonce = arr<12>(hex(random_buffer(rng, 12)));
        // XOR with zeros leaves the bare keystream, and a block that was not processed stays zero.
        Bytes data(64 * blocks, 0);
        uint32_t state[16];
        crypto_detail::chacha20_init(state, key, counter, nonce);
        std::size_t done = path.fn(state, data.data(), blocks);
        // Rounded down to whole batches: 21 blocks give 16 at width 8, and 3 blocks give 0 at
        // width 4.
        EXPECT_EQ(done, blocks / path.width * path.width);
        // Word 12 is the block counter. It must stand at the first block not yet done, modulo
        // 2^32, or the next routine would repeat or skip keystream.
        EXPECT_EQ(state[12], uint32_t(counter + done));
        Bytes want = scalar_keystream(key, counter, nonce, 64 * done);
        // The zeros after the finished blocks prove that the routine wrote nothing beyond them.
        want.resize(data.size(), 0);
        EXPECT_EQ(data, want);
      }
    }
  }
}

// Works on byte lengths rather than whole blocks, so it covers the hand-over from batches to
// single blocks to a partial block.
TEST(ChaCha20, EveryPathMatchesKeystreamForManyLengths) {
  std::mt19937 rng(11);
  std::vector<std::size_t> lengths;
  // Runs through each remainder of a 64-byte block several times. The lengths added next include
  // both neighbours of 1024 bytes, one full 16-block batch.
  for (std::size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (std::size_t n : {1023u, 1024u, 1025u, 1400u, 1414u, 4103u, 65503u}) lengths.push_back(n);
  using namespace crypto_detail;
  struct Path {
    const char* name;
    ChachaPlan plan;
    bool available;
  };
  const Path paths[] = {
      {"default", {nullptr, nullptr, 0}, true},
      {"scalar", {chacha20_xor_scalar, chacha20_xor_scalar, 1}, true},
      {"sse2", {chacha20_xor_sse2, chacha20_xor_sse2, 4}, true},
      {"avx2", {chacha20_xor_avx2, chacha20_xor_avx2, 8}, cpu_has_avx2()},
      {"avx512vl", {chacha20_xor_avx512vl, chacha20_xor_avx512vl, 8}, cpu_has_avx512vl()},
      {"avx512", {chacha20_xor_avx512, chacha20_xor_avx512vl, 8}, cpu_has_avx512vl()},
  };
  for (const auto& path : paths) {
    if (!path.available) continue;
    for (std::size_t n : lengths) {
      auto key = arr<32>(hex(random_buffer(rng, 32)));
      auto nonce = arr<12>(hex(random_buffer(rng, 12)));
      // Multiples of three run near the top of the counter. 1023 bytes take 16 blocks, 0xfffffff0
      // to 0xffffffff, and so end on the last value before the wrap.
      uint32_t counter = n % 3 == 0 ? 0xfffffff0u : uint32_t(rng() % 1000);
      Bytes plain = random_buffer(rng, n);
      Bytes data = plain;
      // A null `bulk` marks the row that goes through the public call; the other rows force their
      // own plan.
      if (path.plan.bulk == nullptr) {
        chacha20_xor(key, counter, nonce, data);
      } else {
        uint32_t state[16];
        chacha20_init(state, key, counter, nonce);
        chacha20_xor_using(path.plan, state, data.data(), data.size());
      }
      Bytes ks = scalar_keystream(key, counter, nonce, n);
      // Turns the keystream into the expected ciphertext. The random plaintext also shows that the
      // routines XOR into the buffer instead of overwriting it.
      for (std::size_t i = 0; i < n; ++i) ks[i] ^= plain[i];
      ASSERT_EQ(data, ks) << path.name << " length " << n;
    }
  }
}

// Both routines update the eight state words in place, so each gets its own copy and the results
// are compared afterwards.
TEST(Sha256, ShaExtensionsMatchPlainCompression) {
  if (!crypto_detail::cpu_has_shani()) GTEST_SKIP() << "no SHA extensions on this CPU";
  std::mt19937 rng(3);
  for (std::size_t blocks = 1; blocks <= 9; ++blocks) {
    Bytes data = random_buffer(rng, 64 * blocks);
    uint32_t a[8], b[8];
    // Random start words stand for any point in a long message, not just the standard initial
    // value.
    for (int i = 0; i < 8; ++i) a[i] = b[i] = uint32_t(rng());
    crypto_detail::sha256_compress_scalar(a, data.data(), blocks);
    crypto_detail::sha256_compress_shani(b, data.data(), blocks);
    EXPECT_TRUE(std::equal(a, a + 8, b)) << blocks;
  }
}

// Feeds the 34-byte message by hand as 16 + 16 + 2 bytes. The first half of the key is the
// multiplier r, the second half is s, added at the end.
TEST(Poly1305, Rfc8439Mac) {
  const auto key = unhex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
  const std::string_view msg = "Cryptographic Forum Research Group";
  Poly1305State st;
  poly1305_init(st, key.data());
  poly1305_blocks(st, text(msg).data(), false);
  poly1305_blocks(st, text(msg).data() + 16, false);
  uint8_t last[16] = {};
  last[0] = msg[32];
  last[1] = msg[33];
  // A short last block carries its own 1 byte right after the data. The `true` passed with it
  // keeps poly1305_blocks from adding the usual bit above the sixteenth byte, which would count
  // the end mark twice.
  last[2] = 0x01;
  poly1305_blocks(st, last, true);
  uint8_t tag[16];
  poly1305_finish(st, tag);
  EXPECT_EQ(hex(ByteView(tag, 16)), "a8061dc1305136c6c22b8baf0c0127a9");
}

// The first case shows the reduction: sixteen ff bytes plus the top bit are 2^129 - 1, times r = 2
// is 2^130 - 2, and modulo 2^130 - 5 that leaves 3. In the second, the product's low 128 bits are
// 4, and adding s = 2^128 - 1 wraps round to 3.
TEST(Poly1305, CarryAndReductionEdges) {
  // r, s, message (whole blocks), tag: the limb-boundary cases of RFC 8439 appendix A.3.
  const std::string r2 = "02" + std::string(30, '0'), r1 = "01" + std::string(30, '0');
  const std::string zero(32, '0'), ff(32, 'f');
  const std::string r10 = "01000000000000000400000000000000";
  const struct {
    std::string key;
    std::string msg;
    const char* tag;
  } cases[] = {
      {r2 + zero, ff, "03000000000000000000000000000000"},
      {r2 + ff, "02" + std::string(30, '0'), "03000000000000000000000000000000"},
      {r1 + zero, ff + "f0" + std::string(30, 'f') + "11" + std::string(30, '0'),
       "05000000000000000000000000000000"},
      {r1 + zero, ff + "fb" + std::string("fefefefefefefefefefefefefefefe") + "01010101010101010101010101010101",
       "00000000000000000000000000000000"},
      {r2 + zero, "fd" + std::string(30, 'f'), "faffffffffffffffffffffffffffffff"},
      {r10 + zero,
       "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000"
       "0000000000000000000000000000000001000000000000000000000000000000",
       "14000000000000005500000000000000"},
      {r10 + zero,
       "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000000000",
       "13000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    Bytes key = unhex(c.key), msg = unhex(c.msg);
    // The update call counts blocks, not bytes, so a partial block in the table would be cut off
    // silently.
    ASSERT_EQ(msg.size() % 16, 0u);
    Poly1305State st;
    poly1305_init(st, key.data());
    crypto_detail::poly1305_update(st, msg.data(), msg.size() / 16);
    uint8_t tag[16];
    poly1305_finish(st, tag);
    EXPECT_EQ(hex(ByteView(tag, 16)), c.tag) << c.msg;
  }
}

TEST(Poly1305, VectorPathMatchesPlainCode) {
  if (!crypto_detail::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this CPU";
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    Bytes key = random_buffer(rng, 32);
    if (round % 10 == 0) std::fill(key.begin(), key.begin() + 16, 0xff);  // largest r after clamping
    // 4 to 73 blocks: at least one full batch of four, with remainders from none to three.
    const std::size_t blocks = 4 + rng() % 70;
    Bytes msg = random_buffer(rng, 16 * blocks);
    // All-ones blocks push the carries to their largest. Rounds 0, 70 and 140 combine them with
    // the largest r.
    if (round % 7 == 0) std::fill(msg.begin(), msg.end(), 0xff);
    Poly1305State a, b;
    poly1305_init(a, key.data());
    // Start from a non-zero accumulator, as after the associated data.
    crypto_detail::poly1305_update_scalar(a, msg.data(), 1);
    // Copied after the first block, so both sides go on from the same key and accumulator.
    b = a;
    crypto_detail::poly1305_update_scalar(a, msg.data(), blocks);
    std::size_t done = crypto_detail::poly1305_update_avx2(b, msg.data(), blocks);
    ASSERT_EQ(done, blocks / 4 * 4);
    // The plain code finishes what the batches left, for example one block of 73. This also checks
    // that it can continue from the state the vector code leaves.
    crypto_detail::poly1305_update_scalar(b, msg.data() + 16 * done, blocks - done);
    uint8_t ta[16], tb[16];
    poly1305_finish(a, ta);
    poly1305_finish(b, tb);
    // Tags are compared rather than states, as the tag is the fully reduced result while equal
    // accumulators may be split differently between limbs.
    ASSERT_EQ(hex(ByteView(ta, 16)), hex(ByteView(tb, 16))) << round;
  }
}

TEST(Aead, Rfc8439SealAndOpen) {
  auto key = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto nonce = arr<12>("070000004041424344454647");
  const Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
  Bytes data(text(kSunscreen).begin(), text(kSunscreen).end());
  Tag16 tag = aead_seal_inplace(key, nonce, ad, data);
  EXPECT_EQ(hex(data),
            "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69"
            "da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594"
            "5585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
  EXPECT_EQ(hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  // The tag covers the ciphertext, so this recomputation must come after the sealing call has
  // overwritten `data`.
  EXPECT_EQ(poly1305_aead_tag(key, nonce, ad, data), tag);

  Bytes sealed = data;
  Tag16 bad = tag;
  // One flipped bit in the last tag byte, which a comparison that ends early would overlook.
  bad[15] ^= 0x80;
  EXPECT_FALSE(aead_open_inplace(key, nonce, ad, data, bad.data()));
  EXPECT_EQ(data, sealed) << "a rejected packet is left as it was";
  // Opens the same buffer that was just refused, which works only because the refusal left the
  // ciphertext in place.
  ASSERT_TRUE(aead_open_inplace(key, nonce, ad, data, tag.data()));
  EXPECT_EQ(data, Bytes(text(kSunscreen).begin(), text(kSunscreen).end()));
}

TEST(Aead, SealedMessageLayoutAndEdges) {
  Key32 key{};
  random_bytes(key);
  // One byte short of the smallest sealed message: 12 for the nonce and 16 for the tag make 28.
  EXPECT_FALSE(aead_open(key, Bytes(27, 0)).has_value());
  EXPECT_FALSE(aead_open(key, {}).has_value());

  Bytes empty = aead_seal(key, {});
  ASSERT_EQ(empty.size(), 28u);
  auto opened = aead_open(key, empty);
  // An empty plaintext must come back as a present but empty value, distinct from the absent value
  // that means refusal.
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());

  const Bytes plain(text("presence of a device").begin(), text("presence of a device").end());
  Bytes a = aead_seal(key, plain), b = aead_seal(key, plain);
  EXPECT_NE(a, b) << "each seal takes a fresh nonce";
  ASSERT_EQ(a.size(), 12 + plain.size() + 16);
  // The layout is nonce | ciphertext | tag, under the fixed label.
  Nonce12 nonce;
  std::copy(a.begin(), a.begin() + 12, nonce.begin());
  Bytes ct(a.begin() + 12, a.end() - 16);
  EXPECT_EQ(poly1305_aead_tag(key, nonce, AEAD_LABEL, ct), arr<16>(hex(ByteView(a).last(16))));
  EXPECT_EQ(aead_open(key, a), plain);
  EXPECT_EQ(aead_open(key, b), plain);

  Key32 other = key;
  other[0] ^= 1;
  EXPECT_FALSE(aead_open(other, a).has_value());
  // The 20-byte text seals to 48 bytes, so this flips each of 384 bits in turn, across nonce,
  // ciphertext and tag.
  for (std::size_t bit = 0; bit < a.size() * 8; ++bit) {
    Bytes m = a;
    m[bit / 8] ^= uint8_t(1u << (bit % 8));
    ASSERT_FALSE(aead_open(key, m).has_value()) << bit;
  }
  // 47 bytes are still above the 28-byte minimum, so the length alone cannot cause this refusal.
  EXPECT_FALSE(aead_open(key, ByteView(a).first(a.size() - 1)).has_value());
}

TEST(CtEqual, ComparesEveryByte) {
  uint8_t a[16] = {}, b[16] = {};
  EXPECT_TRUE(ct_equal(a, b, 16));
  EXPECT_TRUE(ct_equal(a, b, 0));
  // A single difference visits each position in turn. Setting the byte back to zero keeps earlier
  // differences from hiding a position that is not compared.
  for (int i = 0; i < 16; ++i) {
    b[i] = 1;
    EXPECT_FALSE(ct_equal(a, b, 16)) << i;
    b[i] = 0;
  }
}

TEST(RandomBytes, FillsWholeBuffers) {
  // An empty buffer is a valid request and must return normally.
  random_bytes({});
  Bytes a(100000, 0), b(100000, 0);
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  // 100,000 random bytes without any zero byte, or nearly all zeros, would mean a short fill.
  std::size_t zeros = std::count(a.begin(), a.end(), 0);
  // About 100,000 / 256 = 391 zeros are expected, with a standard deviation near 20. Both limits
  // lie more than nine deviations away, so chance failures are negligible.
  EXPECT_GT(zeros, 200u);
  EXPECT_LT(zeros, 600u);
}

}  // namespace
}  // namespace tovmira
