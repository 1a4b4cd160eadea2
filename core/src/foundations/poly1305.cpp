// Poly1305 (mod p = 2^130 - 5) and the AEAD tag. The plain code keeps h in 64-bit limbs with
// 128-bit products; long inputs go through an AVX2 form that runs four interleaved
// accumulators in 26-bit limbs, each multiplied by r^4, and folds them with r^4..r^1 at the end.
#include <cstring>

#include "foundations/crypto.hpp"
#include "foundations/crypto_internal.hpp"

namespace tovmira {

using namespace crypto_detail::bytes;

namespace {

using u128 = unsigned __int128;

// h += 2^128 * hibit + block, h *= r, for each block.
inline void poly_blocks(Poly1305State& st, const uint8_t* m, std::size_t blocks, uint64_t hibit) {
  const uint64_t r0 = st.r[0], r1 = st.r[1], s1 = st.r[2];
  uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
  for (; blocks > 0; --blocks, m += 16) {
    u128 t = u128(h0) + load64_le(m);
    h0 = uint64_t(t);
    t = u128(h1) + load64_le(m + 8) + uint64_t(t >> 64);
    h1 = uint64_t(t);
    h2 += uint64_t(t >> 64) + hibit;
    // 2^128 * r1 = 2^130 * r1/4, which folds to 5 * r1/4 (r1 is a multiple of 4).
    u128 d0 = u128(h0) * r0 + u128(h1) * s1;
    u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s1;
    uint64_t d2 = h2 * r0;
    d1 += uint64_t(d0 >> 64);
    d2 += uint64_t(d1 >> 64);
    h0 = uint64_t(d0);
    h1 = uint64_t(d1);
    // Bits from 130 up, times 5, back into the low limb.
    uint64_t c = (d2 >> 2) * 5;
    h2 = d2 & 3;
    t = u128(h0) + c;
    h0 = uint64_t(t);
    t = u128(h1) + uint64_t(t >> 64);
    h1 = uint64_t(t);
    h2 += uint64_t(t >> 64);
  }
  st.h[0] = h0;
  st.h[1] = h1;
  st.h[2] = h2;
}

// Whole blocks of data, then a zero-padded last block: the AEAD's MAC input layout.
void poly_padded(Poly1305State& st, ByteView data) {
  const std::size_t full = data.size() / 16;
  crypto_detail::poly1305_update(st, data.data(), full);
  const std::size_t rest = data.size() - 16 * full;
  if (rest > 0) {
    uint8_t block[16] = {};
    std::memcpy(block, data.data() + 16 * full, rest);
    poly_blocks(st, block, 1, 1);
  }
}

#if TOVMIRA_X86

constexpr uint64_t M26 = 0x3ffffff;

struct Limbs26 {
  uint64_t l[5];
};

Limbs26 to_limbs26(uint64_t h0, uint64_t h1, uint64_t h2) {
  return {{h0 & M26, (h0 >> 26) & M26, ((h0 >> 52) | (h1 << 12)) & M26, (h1 >> 14) & M26,
           (h1 >> 40) | (h2 << 24)}};
}

// Carries every limb down to 26 bits (the top one folded back times 5).
void carry26(uint64_t d[5]) {
  for (int i = 0; i < 4; ++i) {
    d[i + 1] += d[i] >> 26;
    d[i] &= M26;
  }
  d[0] += (d[4] >> 26) * 5;
  d[4] &= M26;
  d[1] += d[0] >> 26;
  d[0] &= M26;
}

Limbs26 mul26(const Limbs26& a, const Limbs26& b) {
  const uint64_t* x = a.l;
  const uint64_t* r = b.l;
  const uint64_t s1 = r[1] * 5, s2 = r[2] * 5, s3 = r[3] * 5, s4 = r[4] * 5;
  Limbs26 d{{x[0] * r[0] + x[1] * s4 + x[2] * s3 + x[3] * s2 + x[4] * s1,
             x[0] * r[1] + x[1] * r[0] + x[2] * s4 + x[3] * s3 + x[4] * s2,
             x[0] * r[2] + x[1] * r[1] + x[2] * r[0] + x[3] * s4 + x[4] * s3,
             x[0] * r[3] + x[1] * r[2] + x[2] * r[1] + x[3] * r[0] + x[4] * s4,
             x[0] * r[4] + x[1] * r[3] + x[2] * r[2] + x[3] * r[1] + x[4] * r[0]}};
  carry26(d.l);
  return d;
}

struct Vec26 {
  __m256i l[5];
};

#define TOVMIRA_AVX2 __attribute__((target("avx2"), always_inline)) inline

TOVMIRA_AVX2 __m256i mul_add5(__m256i a0, __m256i b0, __m256i a1, __m256i b1, __m256i a2, __m256i b2,
                              __m256i a3, __m256i b3, __m256i a4, __m256i b4) {
  __m256i s = _mm256_add_epi64(_mm256_mul_epu32(a0, b0), _mm256_mul_epu32(a1, b1));
  s = _mm256_add_epi64(s, _mm256_mul_epu32(a2, b2));
  s = _mm256_add_epi64(s, _mm256_mul_epu32(a3, b3));
  return _mm256_add_epi64(s, _mm256_mul_epu32(a4, b4));
}

TOVMIRA_AVX2 Vec26 vmul26(const Vec26& h, const Vec26& r, const Vec26& s) {
  const __m256i* x = h.l;
  return {{mul_add5(x[0], r.l[0], x[1], s.l[4], x[2], s.l[3], x[3], s.l[2], x[4], s.l[1]),
           mul_add5(x[0], r.l[1], x[1], r.l[0], x[2], s.l[4], x[3], s.l[3], x[4], s.l[2]),
           mul_add5(x[0], r.l[2], x[1], r.l[1], x[2], r.l[0], x[3], s.l[4], x[4], s.l[3]),
           mul_add5(x[0], r.l[3], x[1], r.l[2], x[2], r.l[1], x[3], r.l[0], x[4], s.l[4]),
           mul_add5(x[0], r.l[4], x[1], r.l[3], x[2], r.l[2], x[3], r.l[1], x[4], r.l[0])}};
}

TOVMIRA_AVX2 void carry_step(Vec26& d, int i, int j, __m256i mask) {
  __m256i c = _mm256_srli_epi64(d.l[i], 26);
  d.l[i] = _mm256_and_si256(d.l[i], mask);
  if (j == 0) c = _mm256_add_epi64(c, _mm256_slli_epi64(c, 2));
  d.l[j] = _mm256_add_epi64(d.l[j], c);
}

// Brings the limbs back under 27 bits, in the order that keeps the carry chains short.
TOVMIRA_AVX2 void vcarry26(Vec26& d) {
  const __m256i mask = _mm256_set1_epi64x(M26);
  carry_step(d, 3, 4, mask);
  carry_step(d, 0, 1, mask);
  carry_step(d, 4, 0, mask);
  carry_step(d, 1, 2, mask);
  carry_step(d, 2, 3, mask);
  carry_step(d, 0, 1, mask);
  carry_step(d, 3, 4, mask);
}

TOVMIRA_AVX2 Vec26 broadcast(const Limbs26& v, uint64_t factor) {
  Vec26 out;
  for (int i = 0; i < 5; ++i) out.l[i] = _mm256_set1_epi64x(int64_t(v.l[i] * factor));
  return out;
}

#endif

}  // namespace

namespace crypto_detail {

void poly1305_update_scalar(Poly1305State& st, const uint8_t* data, std::size_t blocks) {
  poly_blocks(st, data, blocks, 1);
}

#if TOVMIRA_X86

__attribute__((target("avx2"))) std::size_t poly1305_update_avx2(Poly1305State& st, const uint8_t* m,
                                                                   std::size_t blocks) {
  const std::size_t groups = blocks / 4;
  if (groups == 0) return 0;
  const Limbs26 p1 = to_limbs26(st.r[0], st.r[1], 0);
  const Limbs26 p2 = mul26(p1, p1), p3 = mul26(p2, p1), p4 = mul26(p2, p2);
  const Vec26 r4 = broadcast(p4, 1), s4 = broadcast(p4, 5);
  const Limbs26 h = to_limbs26(st.h[0], st.h[1], st.h[2]);
  Vec26 acc;
  for (int i = 0; i < 5; ++i) acc.l[i] = _mm256_setr_epi64x(int64_t(h.l[i]), 0, 0, 0);
  const __m256i mask = _mm256_set1_epi64x(M26), hibit = _mm256_set1_epi64x(1 << 24);
  for (std::size_t g = 0; g < groups; ++g, m += 64) {
    // Lanes take blocks 0, 2, 1, 3 of the group (the order unpack gives).
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    const __m256i lo = _mm256_unpacklo_epi64(a, b), hi = _mm256_unpackhi_epi64(a, b);
    acc.l[0] = _mm256_add_epi64(acc.l[0], _mm256_and_si256(lo, mask));
    acc.l[1] = _mm256_add_epi64(acc.l[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
    acc.l[2] = _mm256_add_epi64(
        acc.l[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
    acc.l[3] = _mm256_add_epi64(acc.l[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
    acc.l[4] = _mm256_add_epi64(acc.l[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), hibit));
    if (g + 1 < groups) {
      acc = vmul26(acc, r4, s4);
      vcarry26(acc);
    }
  }
  // The lane with block 0 of the last group still owes r^4, block 1 r^3, block 2 r^2, block 3 r.
  Vec26 rf, sf;
  for (int i = 0; i < 5; ++i) {
    rf.l[i] = _mm256_setr_epi64x(int64_t(p4.l[i]), int64_t(p2.l[i]), int64_t(p3.l[i]), int64_t(p1.l[i]));
    sf.l[i] = _mm256_add_epi64(rf.l[i], _mm256_slli_epi64(rf.l[i], 2));
  }
  acc = vmul26(acc, rf, sf);
  uint64_t d[5];
  for (int i = 0; i < 5; ++i) {
    alignas(32) uint64_t lane[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), acc.l[i]);
    d[i] = lane[0] + lane[1] + lane[2] + lane[3];
  }
  carry26(d);
  u128 t = u128(d[0]) + (u128(d[1]) << 26) + (u128(d[2]) << 52);
  st.h[0] = uint64_t(t);
  t = (t >> 64) + (u128(d[3]) << 14) + (u128(d[4]) << 40);
  st.h[1] = uint64_t(t);
  st.h[2] = uint64_t(t >> 64);
  return 4 * groups;
}

#else

std::size_t poly1305_update_avx2(Poly1305State&, const uint8_t*, std::size_t) { return 0; }

#endif

void poly1305_update(Poly1305State& st, const uint8_t* data, std::size_t blocks) {
  // Below this the power table costs more than the vector code saves.
  constexpr std::size_t kVectorFrom = 16;
  std::size_t done = 0;
  if (blocks >= kVectorFrom && cpu_has_avx2()) done = poly1305_update_avx2(st, data, blocks);
  poly_blocks(st, data + 16 * done, blocks - done, 1);
}

}  // namespace crypto_detail

void poly1305_init(Poly1305State& st, const uint8_t key[32]) {
  st.r[0] = load64_le(key) & 0x0ffffffc0fffffffULL;
  st.r[1] = load64_le(key + 8) & 0x0ffffffc0ffffffcULL;
  st.r[2] = st.r[1] + (st.r[1] >> 2);
  st.h[0] = st.h[1] = st.h[2] = 0;
  st.pad[0] = load64_le(key + 16);
  st.pad[1] = load64_le(key + 24);
}

void poly1305_blocks(Poly1305State& st, const uint8_t block[16], bool final_block) {
  poly_blocks(st, block, 1, final_block ? 0 : 1);
}

void poly1305_finish(Poly1305State& st, uint8_t tag[16]) {
  uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
  uint64_t c = (h2 >> 2) * 5;
  h2 &= 3;
  u128 t = u128(h0) + c;
  h0 = uint64_t(t);
  t = u128(h1) + uint64_t(t >> 64);
  h1 = uint64_t(t);
  h2 += uint64_t(t >> 64);
  // h is now below 2p: take h - p when h + 5 reaches 2^130.
  t = u128(h0) + 5;
  const uint64_t g0 = uint64_t(t);
  t = u128(h1) + uint64_t(t >> 64);
  const uint64_t g1 = uint64_t(t);
  const uint64_t g2 = h2 + uint64_t(t >> 64);
  const uint64_t mask = 0 - (g2 >> 2);
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  t = u128(h0) + st.pad[0];
  h0 = uint64_t(t);
  h1 = h1 + st.pad[1] + uint64_t(t >> 64);
  store64_le(tag, h0);
  store64_le(tag + 8, h1);
}

Tag16 poly1305_aead_tag(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView ciphertext) {
  const auto otk = chacha20_block(key, 0, nonce);
  Poly1305State st;
  poly1305_init(st, otk.data());
  poly_padded(st, ad);
  poly_padded(st, ciphertext);
  uint8_t lengths[16];
  store64_le(lengths, ad.size());
  store64_le(lengths + 8, ciphertext.size());
  poly_blocks(st, lengths, 1, 1);
  Tag16 tag{};
  poly1305_finish(st, tag.data());
  return tag;
}

}  // namespace tovmira
