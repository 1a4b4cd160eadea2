// Hashes, HMAC, PBKDF2 and the ChaCha20-Poly1305 AEAD (ChaCha20 lives in chacha20.cpp,
// Poly1305 in poly1305.cpp). Nothing here allocates except the functions that return a buffer.
#include <cstring>

#include "foundations/crypto.hpp"
#include "foundations/crypto_internal.hpp"
#include "platform/random.hpp"

#if TOVMIRA_X86
#include <cpuid.h>
#endif

namespace tovmira {

using namespace crypto_detail::bytes;

namespace {

// n must lie between 1 and 31: with 0 the other shift would be by 32, which is undefined for a
// 32-bit value. The same holds for rotr.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t rotr(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// Both SHA-256 paths read this table, one word at a time or four in a row, so it must stay
// contiguous and in round order.
constexpr uint32_t K256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

}  // namespace

namespace crypto_detail {

// Folds each 64-byte block into state in turn. With blocks = 0 nothing is read, so data may then
// be null.
void sha256_compress_scalar(uint32_t state[8], const uint8_t* data, std::size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load32_be(data + 4 * i);
    // Each later word mixes those 16, 15, 7 and 2 places back, so the schedule must be filled
    // upwards.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i];
      uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value, and e needs d before d
      // is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the state from before the rounds keeps the block function from being run backwards.
    // The sums wrap modulo 2^32, as the hash requires.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#if TOVMIRA_X86

// The SHA extensions keep the state as ABEF and CDGH and do two rounds per instruction.
__attribute__((target("sha,sse4.1,ssse3"))) void sha256_compress_shani(uint32_t state[8],
                                                                        const uint8_t* data,
                                                                        std::size_t blocks) {
  // Reverses the bytes within each 32-bit lane, because the message words are big-endian.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // Regroups the state from memory order. Read from the highest lane down, s0 ends up as a b e f
  // and s1 as c d g h, the layout the round instruction expects.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i s1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i w[4];
#pragma GCC unroll 16
    // Each pass does four rounds. w is a ring of the last 16 message words, four to a vector: at q
    // = 5, words 20 to 23 replace words 4 to 7 in w[1].
    for (int q = 0; q < 16; ++q) {
      if (q < 4) {
        w[q] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * q)), bswap);
      } else {
        __m128i x = _mm_sha256msg1_epu32(w[q & 3], w[(q + 1) & 3]);
        // The words seven places back straddle two vectors. For words 16 to 19 they are 9 to 12,
        // cut from 8 to 11 and 12 to 15.
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(q + 3) & 3], w[(q + 2) & 3], 4));
        w[q & 3] = _mm_sha256msg2_epu32(x, w[(q + 3) & 3]);
      }
      __m128i m = _mm_add_epi32(w[q & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K256 + 4 * q)));
      // The instruction returns the new ABEF, while the old ABEF becomes the new CDGH, so s0 and
      // s1 swap roles and the second call swaps them back. It uses the low two words of m, hence
      // the shuffle that brings the upper two down.
      s1 = _mm_sha256rnds2_epu32(s1, s0, m);
      s0 = _mm_sha256rnds2_epu32(s0, s1, _mm_shuffle_epi32(m, 0x0E));
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  // Undoes the regrouping, so state is again a to h in memory, just as the scalar code leaves it.
  tmp = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

// The answer is computed on the first call and kept, since Sha256::compress asks each time it
// runs. All three features are required because the function above is built with them.
bool cpu_has_shani() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // These bits are read out now because the next query overwrites c.
    const bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse41 && ssse3 && ((b >> 29) & 1);
  }();
  return has;
}

#else

// Keeps the name available on other processors with the same result, so callers need no
// conditional code.
void sha256_compress_shani(uint32_t state[8], const uint8_t* data, std::size_t blocks) {
  sha256_compress_scalar(state, data, blocks);
}
bool cpu_has_shani() { return false; }

#endif

}  // namespace crypto_detail

namespace {

// The Merkle-Damgard hashes share padding, HMAC and the one-shot driver.
struct Sha256 {
  // Sets the byte order of the length field in md_finish and of the digest in md_output. compress
  // must load its message words in the same order by itself.
  static constexpr bool little_endian = false;
  using State = std::array<uint32_t, 8>;
  using Digest = std::array<uint8_t, 32>;
  static constexpr State init = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  static void compress(State& s, const uint8_t* p, std::size_t blocks) {
    if (crypto_detail::cpu_has_shani()) {
      crypto_detail::sha256_compress_shani(s.data(), p, blocks);
    } else {
      crypto_detail::sha256_compress_scalar(s.data(), p, blocks);
    }
  }
};

struct Sha1 {
  static constexpr bool little_endian = false;
  using State = std::array<uint32_t, 5>;
  using Digest = std::array<uint8_t, 20>;
  static constexpr State init = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  static void compress(State& s, const uint8_t* p, std::size_t blocks) {
    for (; blocks > 0; --blocks, p += 64) {
      uint32_t w[80];
      for (int i = 0; i < 16; ++i) w[i] = load32_be(p + 4 * i);
      for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
      uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4];
      for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        // Every 20 rounds the mixing function and constant change: choice, parity, majority, then
        // parity again.
        if (i < 20) {
          f = (b & c) | (~b & d);
          k = 0x5a827999;
        } else if (i < 40) {
          f = b ^ c ^ d;
          k = 0x6ed9eba1;
        } else if (i < 60) {
          f = (b & c) | (b & d) | (c & d);
          k = 0x8f1bbcdc;
        } else {
          f = b ^ c ^ d;
          k = 0xca62c1d6;
        }
        // t needs the old values of all five variables, so it is computed before they shift.
        uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
      }
      s[0] += a;
      s[1] += b;
      s[2] += c;
      s[3] += d;
      s[4] += e;
    }
  }
};

struct Md5 {
  static constexpr bool little_endian = true;
  using State = std::array<uint32_t, 4>;
  using Digest = std::array<uint8_t, 16>;
  static constexpr State init = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  static void compress(State& s, const uint8_t* p, std::size_t blocks) {
    static constexpr uint8_t shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    // floor(abs(sin(i + 1)) * 2^32)
    static constexpr uint32_t k[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    for (; blocks > 0; --blocks, p += 64) {
      uint32_t m[16];
      for (int i = 0; i < 16; ++i) m[i] = load32_le(p + 4 * i);
      uint32_t a = s[0], b = s[1], c = s[2], d = s[3];
      for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
          f = (b & c) | (~b & d);
          g = i;
        } else if (i < 32) {
          f = (d & b) | (~d & c);
          // Each group of 16 rounds visits every message word once in its own order. Here rounds
          // 16, 17 and 18 take words 1, 6 and 11.
          g = (5 * i + 1) % 16;
        } else if (i < 48) {
          f = b ^ c ^ d;
          g = (3 * i + 5) % 16;
        } else {
          f = c ^ (b | ~d);
          g = (7 * i) % 16;
        }
        uint32_t t = d;
        d = c;
        c = b;
        // f was formed from the old b, c and d, so b can change now. a is still the old value and
        // takes the saved d last.
        b = b + rotl(a + f + k[i] + m[g], shifts[i]);
        a = t;
      }
      s[0] += a;
      s[1] += b;
      s[2] += c;
      s[3] += d;
    }
  }
};

// The digest: the state words in the hash's byte order.
template <typename H>
void md_output(const typename H::State& s, uint8_t* out) {
  // Each state word gives four bytes, so out needs room for 32, 20 or 16 bytes depending on the
  // hash.
  constexpr int words = int(std::tuple_size_v<typename H::State>);
  for (int i = 0; i < words; ++i) {
    if constexpr (H::little_endian) {
      store32_le(out + 4 * i, s[i]);
    } else {
      store32_be(out + 4 * i, s[i]);
    }
  }
}

// Hashes the rest of a message into s; `before` bytes already went in as whole blocks.
template <typename H>
void md_finish(typename H::State& s, const uint8_t* p, std::size_t n, uint64_t before) {
  const std::size_t full = n / 64;
  H::compress(s, p, full);
  const std::size_t rest = n - 64 * full;
  uint8_t buf[128] = {};
  // An empty message may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (rest > 0) std::memcpy(buf, p + 64 * full, rest);
  buf[rest] = 0x80;
  // The 0x80 byte and the 8-byte length need 9 bytes. A rest of 55 just fills one block (55 + 1 +
  // 8 = 64), while 56 needs two.
  const std::size_t len = rest < 56 ? 64 : 128;
  // The length field counts the whole message, including the bytes compressed earlier; HMAC passes
  // 64 for its key block.
  const uint64_t bits = (before + n) * 8;
  if (H::little_endian) {
    store64_le(buf + len - 8, bits);
  } else {
    store64_be(buf + len - 8, bits);
  }
  H::compress(s, buf, len / 64);
}

template <typename H>
typename H::Digest md_hash(ByteView data) {
  typename H::State s = H::init;
  md_finish<H>(s, data.data(), data.size(), 0);
  typename H::Digest out{};
  md_output<H>(s, out.data());
  return out;
}

// The states after the key XOR ipad and the key XOR opad blocks.
template <typename H>
struct HmacKey {
  typename H::State inner;
  typename H::State outer;
};

// Compresses the two key pads once, so that many messages can be authenticated under one key
// without repeating that work. PBKDF2 depends on this for its speed.
template <typename H>
HmacKey<H> hmac_key(ByteView key) {
  uint8_t k[64] = {};
  // A key longer than one block is replaced by its digest, and a shorter one is filled up with
  // zeros. Exactly 64 bytes go in unchanged.
  if (key.size() > 64) {
    auto d = md_hash<H>(key);
    std::memcpy(k, d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  HmacKey<H> hk{H::init, H::init};
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  H::compress(hk.inner, pad, 1);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  H::compress(hk.outer, pad, 1);
  return hk;
}

// Works on a copy of the prepared states, so hk can be used again.
template <typename H>
typename H::Digest hmac_with(const HmacKey<H>& hk, const uint8_t* msg, std::size_t n) {
  typename H::State s = hk.inner;
  md_finish<H>(s, msg, n, 64);
  typename H::Digest d{};
  md_output<H>(s, d.data());
  s = hk.outer;
  // d is first the message of the outer hash and then its result. This works because md_finish has
  // consumed d before md_output overwrites it.
  md_finish<H>(s, d.data(), d.size(), 64);
  md_output<H>(s, d.data());
  return d;
}

}  // namespace

std::array<uint8_t, 32> sha256(ByteView data) { return md_hash<Sha256>(data); }
std::array<uint8_t, 20> sha1(ByteView data) { return md_hash<Sha1>(data); }
std::array<uint8_t, 16> md5(ByteView data) { return md_hash<Md5>(data); }

// Yields the message followed by the padding that md_finish applies internally, always a multiple
// of 64 bytes: 55 bytes become 64, and 56 become 128.
Bytes md_pad(ByteView data, bool little_endian) {
  Bytes out(data.begin(), data.end());
  out.push_back(0x80);
  while (out.size() % 64 != 56) out.push_back(0);
  const uint64_t bits = uint64_t(data.size()) * 8;
  uint8_t len[8];
  if (little_endian) {
    store64_le(len, bits);
  } else {
    store64_be(len, bits);
  }
  out.insert(out.end(), len, len + 8);
  return out;
}

std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView msg) {
  return hmac_with(hmac_key<Sha256>(key), msg.data(), msg.size());
}

std::array<uint8_t, 20> hmac_sha1(ByteView key, ByteView msg) {
  return hmac_with(hmac_key<Sha1>(key), msg.data(), msg.size());
}

// Computes the one 32-byte output block as the XOR of all the U values. With the key pads
// prepared, each further iteration costs two compressions instead of four.
std::array<uint8_t, 32> pbkdf2_hmac_sha256(ByteView password, ByteView salt, uint32_t iterations) {
  const HmacKey<Sha256> hk = hmac_key<Sha256>(password);
  // U1 over salt | 00 00 00 01.
  Sha256::State s = hk.inner;
  const std::size_t full = salt.size() / 64;
  Sha256::compress(s, salt.data(), full);
  // Holds at most 63 left-over salt bytes and the 4-byte block number, 67 in all.
  uint8_t tail[68];
  const std::size_t rest = salt.size() - 64 * full;
  if (rest > 0) std::memcpy(tail, salt.data() + 64 * full, rest);
  store32_be(tail + rest, 1);
  // The bytes already taken in are the 64-byte key pad and the whole salt blocks.
  md_finish<Sha256>(s, tail, rest + 4, 64 + 64 * full);
  // Every later U is the HMAC of 32 bytes: one padded block for the inner and one for the
  // outer hash, built once; only the first 32 bytes change.
  uint8_t inner_block[64] = {}, outer_block[64] = {};
  for (uint8_t* b : {inner_block, outer_block}) {
    b[32] = 0x80;
    // The hashed length is the 64-byte key pad plus a 32-byte digest: 96 bytes, or 768 bits.
    store64_be(b + 56, (64 + 32) * 8);
  }
  // Finishes U1 by hand: the inner digest goes in front of the fixed padding, and one compression
  // from the outer key state completes the HMAC.
  md_output<Sha256>(s, outer_block);
  s = hk.outer;
  Sha256::compress(s, outer_block, 1);
  Sha256::State acc = s;
  // Starts at 1 because acc already holds U1.
  for (uint32_t i = 1; i < iterations; ++i) {
    md_output<Sha256>(s, inner_block);
    s = hk.inner;
    Sha256::compress(s, inner_block, 1);
    md_output<Sha256>(s, outer_block);
    s = hk.outer;
    Sha256::compress(s, outer_block, 1);
    // XOR on whole state words gives the same result as on bytes, so the conversion to bytes can
    // wait until the end.
    for (int j = 0; j < 8; ++j) acc[j] ^= s[j];
  }
  std::array<uint8_t, 32> out{};
  md_output<Sha256>(acc, out.data());
  return out;
}

// Encryption comes first because the tag covers the ciphertext. The keystream starts at block 1,
// since block 0 supplies the one-time Poly1305 key. A nonce must not repeat under the same key, or
// both the keystream and that one-time key repeat.
Tag16 aead_seal_inplace(const Key32& key, const Nonce12& nonce, ByteView ad, std::span<uint8_t> data) {
  chacha20_xor(key, 1, nonce, data);
  return poly1305_aead_tag(key, nonce, ad, data);
}

bool aead_open_inplace(const Key32& key, const Nonce12& nonce, ByteView ad, std::span<uint8_t> data,
                       const uint8_t tag[16]) {
  // The tag is over the ciphertext, so it must be computed before the XOR below rewrites data.
  const Tag16 expect = poly1305_aead_tag(key, nonce, ad, data);
  if (!ct_equal(expect.data(), tag, 16)) return false;
  chacha20_xor(key, 1, nonce, data);
  return true;
}

Bytes aead_seal(const Key32& key, ByteView plaintext) {
  // Room for the nonce, the text and the tag: 5 bytes of plaintext give 33 bytes.
  Bytes out(12 + plaintext.size() + 16);
  Nonce12 nonce;
  random_bytes(nonce);
  std::memcpy(out.data(), nonce.data(), 12);
  if (!plaintext.empty()) std::memcpy(out.data() + 12, plaintext.data(), plaintext.size());
  const Tag16 tag = aead_seal_inplace(key, nonce, AEAD_LABEL, std::span(out.data() + 12, plaintext.size()));
  std::memcpy(out.data() + 12 + plaintext.size(), tag.data(), 16);
  return out;
}

std::optional<Bytes> aead_open(const Key32& key, ByteView sealed) {
  // 28 bytes are a nonce and a tag around an empty text. With anything shorter, the two iterators
  // below would cross.
  if (sealed.size() < 28) return std::nullopt;
  Nonce12 nonce;
  std::memcpy(nonce.data(), sealed.data(), 12);
  // Decrypts a copy, so the caller's buffer stays as it was and nothing is handed out when the tag
  // does not match.
  Bytes plain(sealed.begin() + 12, sealed.end() - 16);
  if (!aead_open_inplace(key, nonce, AEAD_LABEL, plain, sealed.data() + sealed.size() - 16)) {
    return std::nullopt;
  }
  return plain;
}

// Gathers the differences of all bytes instead of stopping at the first one, so the running time
// does not show where the buffers differ. volatile keeps the compiler from adding an early exit.
bool ct_equal(const uint8_t* a, const uint8_t* b, std::size_t n) {
  volatile uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = diff | uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace tovmira
