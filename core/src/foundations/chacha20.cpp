// ChaCha20 keystream: one plain block function, and vector forms (SSE2 4 blocks, AVX2 and
// AVX-512VL 8, AVX-512F 16) that keep one state word of every block in a vector lane and
// transpose at the end. All but SSE2 are chosen at run time, so the binary still runs on
// CPUs without them.
#include <cstring>

#include "foundations/crypto.hpp"
#include "foundations/crypto_internal.hpp"

namespace tovmira {
namespace crypto_detail {

namespace {

using namespace bytes;

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

void chacha20_core(const uint32_t in[16], uint32_t out[16]) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  for (int i = 0; i < 10; ++i) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) out[i] = x[i] + in[i];
}

// The double round over 16 vectors named x0..x15, with ADD, XOR and ROT<n> supplied.
#define CHACHA_QR(a, b, c, d)                         \
  a = ADD(a, b); d = XOR(d, a); d = ROT16(d);         \
  c = ADD(c, d); b = XOR(b, c); b = ROTL(b, 12);      \
  a = ADD(a, b); d = XOR(d, a); d = ROT8(d);          \
  c = ADD(c, d); b = XOR(b, c); b = ROTL(b, 7);
#define CHACHA_DOUBLE_ROUND            \
  CHACHA_QR(x0, x4, x8, x12)           \
  CHACHA_QR(x1, x5, x9, x13)           \
  CHACHA_QR(x2, x6, x10, x14)          \
  CHACHA_QR(x3, x7, x11, x15)          \
  CHACHA_QR(x0, x5, x10, x15)          \
  CHACHA_QR(x1, x6, x11, x12)          \
  CHACHA_QR(x2, x7, x8, x13)           \
  CHACHA_QR(x3, x4, x9, x14)

}  // namespace

void chacha20_init(uint32_t state[16], const Key32& key, uint32_t counter, const Nonce12& nonce) {
  state[0] = 0x61707865;
  state[1] = 0x3320646e;
  state[2] = 0x79622d32;
  state[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state[4 + i] = load32_le(key.data() + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = load32_le(nonce.data() + 4 * i);
}

std::size_t chacha20_xor_scalar(uint32_t state[16], uint8_t* data, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b) {
    uint32_t ks[16];
    chacha20_core(state, ks);
    for (int i = 0; i < 16; ++i) store32_le(data + 4 * i, load32_le(data + 4 * i) ^ ks[i]);
    ++state[12];
    data += 64;
  }
  return blocks;
}

#if TOVMIRA_X86

std::size_t chacha20_xor_sse2(uint32_t state[16], uint8_t* data, std::size_t blocks) {
#define ADD(a, b) _mm_add_epi32(a, b)
#define XOR(a, b) _mm_xor_si128(a, b)
#define ROTL(v, n) _mm_or_si128(_mm_slli_epi32(v, n), _mm_srli_epi32(v, 32 - (n)))
#define ROT16(v) _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1)
#define ROT8(v) ROTL(v, 8)
  std::size_t done = 0;
  for (; blocks - done >= 4; done += 4, data += 256, state[12] += 4) {
    __m128i o[16];
    for (int i = 0; i < 16; ++i) o[i] = _mm_set1_epi32(int(state[i]));
    o[12] = _mm_add_epi32(o[12], _mm_set_epi32(3, 2, 1, 0));
    __m128i x0 = o[0], x1 = o[1], x2 = o[2], x3 = o[3], x4 = o[4], x5 = o[5], x6 = o[6],
            x7 = o[7], x8 = o[8], x9 = o[9], x10 = o[10], x11 = o[11], x12 = o[12], x13 = o[13],
            x14 = o[14], x15 = o[15];
    for (int r = 0; r < 10; ++r) {
      CHACHA_DOUBLE_ROUND
    }
    __m128i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    for (int k = 0; k < 4; ++k) {
      __m128i a = ADD(x[4 * k], o[4 * k]), b = ADD(x[4 * k + 1], o[4 * k + 1]);
      __m128i c = ADD(x[4 * k + 2], o[4 * k + 2]), d = ADD(x[4 * k + 3], o[4 * k + 3]);
      __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
      __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
      __m128i r[4] = {_mm_unpacklo_epi64(t0, t1), _mm_unpackhi_epi64(t0, t1),
                      _mm_unpacklo_epi64(t2, t3), _mm_unpackhi_epi64(t2, t3)};
      for (int j = 0; j < 4; ++j) {
        auto* p = reinterpret_cast<__m128i*>(data + 64 * j + 16 * k);
        _mm_storeu_si128(p, XOR(_mm_loadu_si128(p), r[j]));
      }
    }
  }
  return done;
#undef ADD
#undef XOR
#undef ROTL
#undef ROT16
#undef ROT8
}

// Eight blocks a time; AVX2 rotates by shifts and byte shuffles.
__attribute__((target("avx2"))) std::size_t chacha20_xor_avx2(uint32_t state[16], uint8_t* data,
                                                                std::size_t blocks) {
  const __m256i rot16 = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3,
                                         0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  const __m256i rot8 = _mm256_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 3, 0,
                                        1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
#define ROTL(v, n) _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - (n)))
#define ROT16(v) _mm256_shuffle_epi8(v, rot16)
#define ROT8(v) _mm256_shuffle_epi8(v, rot8)
#include "foundations/chacha20_x8.inc"
#undef ROTL
#undef ROT16
#undef ROT8
}

// The same eight blocks with AVX-512VL: one-instruction rotates and 32 registers, no spills.
__attribute__((target("avx2,avx512f,avx512vl"))) std::size_t chacha20_xor_avx512vl(uint32_t state[16],
                                                                                  uint8_t* data,
                                                                                  std::size_t blocks) {
#define ROTL(v, n) _mm256_rol_epi32(v, n)
#define ROT16(v) _mm256_rol_epi32(v, 16)
#define ROT8(v) _mm256_rol_epi32(v, 8)
#include "foundations/chacha20_x8.inc"
#undef ROTL
#undef ROT16
#undef ROT8
}

// Sixteen blocks a time in 512-bit vectors (AVX-512F has the rotate too). g++ 12 warns about
// the undefined pass-through operand inside its own _mm512_rol_epi32.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) std::size_t chacha20_xor_avx512(uint32_t state[16], uint8_t* data,
                                                                     std::size_t blocks) {
#define ADD(a, b) _mm512_add_epi32(a, b)
#define XOR(a, b) _mm512_xor_si512(a, b)
#define ROTL(v, n) _mm512_rol_epi32(v, n)
#define ROT16(v) _mm512_rol_epi32(v, 16)
#define ROT8(v) _mm512_rol_epi32(v, 8)
  std::size_t done = 0;
  for (; blocks - done >= 16; done += 16, data += 1024, state[12] += 16) {
    __m512i o[16];
    for (int i = 0; i < 16; ++i) o[i] = _mm512_set1_epi32(int(state[i]));
    o[12] = _mm512_add_epi32(o[12], _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    __m512i x0 = o[0], x1 = o[1], x2 = o[2], x3 = o[3], x4 = o[4], x5 = o[5], x6 = o[6],
            x7 = o[7], x8 = o[8], x9 = o[9], x10 = o[10], x11 = o[11], x12 = o[12], x13 = o[13],
            x14 = o[14], x15 = o[15];
    for (int r = 0; r < 10; ++r) {
      CHACHA_DOUBLE_ROUND
    }
    __m512i x[16] = {x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15};
    // Within each 128-bit lane L a 4x4 transpose: lane L of t[4k+j] holds words 4k..4k+3 of
    // block 4L+j; then the lanes of t[j], t[4+j], t[8+j], t[12+j] are transposed as 4x4.
    __m512i t[16];
    for (int k = 0; k < 4; ++k) {
      __m512i a = ADD(x[4 * k], o[4 * k]), b = ADD(x[4 * k + 1], o[4 * k + 1]);
      __m512i c = ADD(x[4 * k + 2], o[4 * k + 2]), d = ADD(x[4 * k + 3], o[4 * k + 3]);
      __m512i t0 = _mm512_unpacklo_epi32(a, b), t1 = _mm512_unpacklo_epi32(c, d);
      __m512i t2 = _mm512_unpackhi_epi32(a, b), t3 = _mm512_unpackhi_epi32(c, d);
      t[4 * k + 0] = _mm512_unpacklo_epi64(t0, t1);
      t[4 * k + 1] = _mm512_unpackhi_epi64(t0, t1);
      t[4 * k + 2] = _mm512_unpacklo_epi64(t2, t3);
      t[4 * k + 3] = _mm512_unpackhi_epi64(t2, t3);
    }
    for (int j = 0; j < 4; ++j) {
      const __m512i u0 = _mm512_shuffle_i32x4(t[j], t[4 + j], 0x44);
      const __m512i u1 = _mm512_shuffle_i32x4(t[j], t[4 + j], 0xEE);
      const __m512i u2 = _mm512_shuffle_i32x4(t[8 + j], t[12 + j], 0x44);
      const __m512i u3 = _mm512_shuffle_i32x4(t[8 + j], t[12 + j], 0xEE);
      const __m512i r[4] = {_mm512_shuffle_i32x4(u0, u2, 0x88), _mm512_shuffle_i32x4(u0, u2, 0xDD),
                            _mm512_shuffle_i32x4(u1, u3, 0x88), _mm512_shuffle_i32x4(u1, u3, 0xDD)};
      for (int l = 0; l < 4; ++l) {
        uint8_t* p = data + 64 * (4 * l + j);
        _mm512_storeu_si512(p, XOR(_mm512_loadu_si512(p), r[l]));
      }
    }
  }
  return done;
#undef ADD
#undef XOR
#undef ROTL
#undef ROT16
#undef ROT8
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool cpu_has_avx512vl() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0;
  }();
  return has;
}

#else

std::size_t chacha20_xor_sse2(uint32_t state[16], uint8_t* data, std::size_t blocks) {
  return chacha20_xor_scalar(state, data, blocks);
}
std::size_t chacha20_xor_avx2(uint32_t*, uint8_t*, std::size_t) { return 0; }
std::size_t chacha20_xor_avx512vl(uint32_t*, uint8_t*, std::size_t) { return 0; }
std::size_t chacha20_xor_avx512(uint32_t*, uint8_t*, std::size_t) { return 0; }
bool cpu_has_avx2() { return false; }
bool cpu_has_avx512vl() { return false; }

#endif

namespace {

// The widest variants this CPU runs.
const ChachaPlan& best_plan() {
  static const ChachaPlan plan = cpu_has_avx512vl() ? ChachaPlan{chacha20_xor_avx512, chacha20_xor_avx512vl, 8}
                                 : cpu_has_avx2()   ? ChachaPlan{chacha20_xor_avx2, chacha20_xor_avx2, 8}
                                                    : ChachaPlan{chacha20_xor_sse2, chacha20_xor_sse2, 4};
  return plan;
}

}  // namespace

void chacha20_xor_using(const ChachaPlan& plan, uint32_t state[16], uint8_t* p, std::size_t n) {
  std::size_t done = plan.bulk(state, p, n / 64);
  if (plan.tail != plan.bulk) done += plan.tail(state, p + 64 * done, n / 64 - done);
  p += 64 * done;
  n -= 64 * done;
  if (n == 0) return;
  // The tail (less than one batch): a short last block alone, else one batch over a copy.
  alignas(32) uint8_t buf[512];
  std::memcpy(buf, p, n);
  if (n > 64) {
    std::memset(buf + n, 0, 64 * plan.tail_batch - n);
    plan.tail(state, buf, plan.tail_batch);
  } else {
    chacha20_xor_scalar(state, buf, 1);
  }
  std::memcpy(p, buf, n);
}

}  // namespace crypto_detail

std::array<uint8_t, 64> chacha20_block(const Key32& key, uint32_t counter, const Nonce12& nonce) {
  std::array<uint8_t, 64> out{};
  uint32_t state[16];
  crypto_detail::chacha20_init(state, key, counter, nonce);
  crypto_detail::chacha20_xor_scalar(state, out.data(), 1);
  return out;
}

void chacha20_xor(const Key32& key, uint32_t counter, const Nonce12& nonce, std::span<uint8_t> data) {
  using namespace crypto_detail;
  uint32_t state[16];
  chacha20_init(state, key, counter, nonce);
  chacha20_xor_using(best_plan(), state, data.data(), data.size());
}

}  // namespace tovmira
