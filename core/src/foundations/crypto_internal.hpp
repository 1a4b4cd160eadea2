// Building blocks of crypto.cpp that the tests reach directly: each ChaCha20 and SHA-256 code
// path by name, so every variant the CPU offers is checked against the plain one.
#pragma once
#include <cstddef>
#include <cstdint>

#include "foundations/crypto.hpp"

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

// XOR `blocks` whole 64-byte keystream blocks into data, counter from state[12]; each variant
// handles its own multiple (scalar 1, SSE2 4, AVX2 8) and leaves state[12] advanced past what
// it used. They return the number of blocks done (the rest is left to the caller).
std::size_t chacha20_xor_scalar(uint32_t state[16], uint8_t* data, std::size_t blocks);
std::size_t chacha20_xor_sse2(uint32_t state[16], uint8_t* data, std::size_t blocks);
std::size_t chacha20_xor_avx2(uint32_t state[16], uint8_t* data, std::size_t blocks);
bool cpu_has_avx2();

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
