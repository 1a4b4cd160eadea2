// Building blocks shared by the crypto sources and reached by the tests: every ChaCha20,
// SHA-256 and Poly1305 code path by name, so each variant the CPU offers is checked against
// the plain one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundations/crypto.hpp"

// x86-64 builds carry the vector forms; which one runs is chosen from the CPU at run time.
#if defined(__x86_64__)
#include <immintrin.h>
#define TOVMIRA_X86 1
#endif

namespace tovmira::crypto_detail {

namespace bytes {
inline uint32_t load32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t load32_be(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t load64_le(const uint8_t* p) {
  return uint64_t(load32_le(p)) | uint64_t(load32_le(p + 4)) << 32;
}
inline void store32_le(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void store32_be(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void store64_le(uint8_t* p, uint64_t v) {
  store32_le(p, uint32_t(v));
  store32_le(p + 4, uint32_t(v >> 32));
}
inline void store64_be(uint8_t* p, uint64_t v) {
  store32_be(p, uint32_t(v >> 32));
  store32_be(p + 4, uint32_t(v));
}
}  // namespace bytes

// The 16-word ChaCha20 input: constants, key, counter, nonce.
void chacha20_init(uint32_t state[16], const Key32& key, uint32_t counter, const Nonce12& nonce);

// XOR `blocks` whole 64-byte keystream blocks into data, counter from state[12]. Each variant
// works in its own batch (scalar 1, SSE2 4, AVX2 and AVX-512VL 8, AVX-512F 16 blocks),
// advances state[12] past what it used and returns the number of blocks done; the rest is
// left to the caller.
std::size_t chacha20_xor_scalar(uint32_t state[16], uint8_t* data, std::size_t blocks);
std::size_t chacha20_xor_sse2(uint32_t state[16], uint8_t* data, std::size_t blocks);
std::size_t chacha20_xor_avx2(uint32_t state[16], uint8_t* data, std::size_t blocks);
std::size_t chacha20_xor_avx512vl(uint32_t state[16], uint8_t* data, std::size_t blocks);
std::size_t chacha20_xor_avx512(uint32_t state[16], uint8_t* data, std::size_t blocks);
bool cpu_has_avx2();
bool cpu_has_avx512vl();

// How chacha20_xor covers a length: `bulk` first, then `tail` for the whole blocks left and,
// over a copy, for a last piece longer than one block (tail_batch blocks, at most 8).
using ChachaVariant = std::size_t (*)(uint32_t*, uint8_t*, std::size_t);
struct ChachaPlan {
  ChachaVariant bulk;
  ChachaVariant tail;
  std::size_t tail_batch;
};
void chacha20_xor_using(const ChachaPlan& plan, uint32_t state[16], uint8_t* data, std::size_t n);

// SHA-256 compression of whole 64-byte blocks.
void sha256_compress_scalar(uint32_t state[8], const uint8_t* data, std::size_t blocks);
void sha256_compress_shani(uint32_t state[8], const uint8_t* data, std::size_t blocks);
bool cpu_has_shani();

// Poly1305 over whole 16-byte blocks, each with the 2^128 bit: the plain code, the AVX2 code
// (four blocks at a time, multiples of 4 only; returns how many it did), and the dispatcher.
void poly1305_update_scalar(Poly1305State& st, const uint8_t* data, std::size_t blocks);
std::size_t poly1305_update_avx2(Poly1305State& st, const uint8_t* data, std::size_t blocks);
void poly1305_update(Poly1305State& st, const uint8_t* data, std::size_t blocks);

}  // namespace tovmira::crypto_detail
