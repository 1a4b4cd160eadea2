// The program's own primitives: SHA-1, SHA-256, MD5, HMAC, PBKDF2, ChaCha20, Poly1305 and
// the ChaCha20-Poly1305 AEAD. One-shot functions over whole buffers; no state, no locks.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovmira {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Key32 = std::array<uint8_t, 32>;
using Nonce12 = std::array<uint8_t, 12>;
using Tag16 = std::array<uint8_t, 16>;

std::array<uint8_t, 32> sha256(ByteView data);
std::array<uint8_t, 20> sha1(ByteView data);
std::array<uint8_t, 16> md5(ByteView data);
// MD padding: 0x80, zeros to 56 mod 64, the bit length as 64 bits (little-endian for MD5).
Bytes md_pad(ByteView data, bool little_endian);

std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView msg);
std::array<uint8_t, 20> hmac_sha1(ByteView key, ByteView msg);
// Derived-key length 32; callers pass at least 2 iterations.
std::array<uint8_t, 32> pbkdf2_hmac_sha256(ByteView password, ByteView salt, uint32_t iterations);

// RFC 8439 block function: 64 bytes of keystream.
std::array<uint8_t, 64> chacha20_block(const Key32& key, uint32_t counter, const Nonce12& nonce);
// XORs the keystream (from block `counter` on; the 32-bit counter wraps and never carries
// into the nonce) into data in place.
void chacha20_xor(const Key32& key, uint32_t counter, const Nonce12& nonce, std::span<uint8_t> data);

// Two 64-bit limbs of r (plus r1 * 5/4, which folds 2^130 back), the accumulator h in three
// limbs (h2 holds the bits from 128 up) and the second half of the one-time key.
struct Poly1305State {
  uint64_t r[3];
  uint64_t h[3];
  uint64_t pad[2];
};
void poly1305_init(Poly1305State& st, const uint8_t key[32]);
// One 16-byte block; `final_block` means a completed partial block (no 2^128 bit).
void poly1305_blocks(Poly1305State& st, const uint8_t block[16], bool final_block);
void poly1305_finish(Poly1305State& st, uint8_t tag[16]);

// The AEAD_CHACHA20_POLY1305 tag over ad (any length) and ciphertext.
Tag16 poly1305_aead_tag(const Key32& key, const Nonce12& nonce, ByteView ad, ByteView ciphertext);

// In place, for the packet path: encrypts data (counter from 1) and returns the tag.
Tag16 aead_seal_inplace(const Key32& key, const Nonce12& nonce, ByteView ad, std::span<uint8_t> data);
// Checks the tag in constant time, then decrypts in place; false (data untouched) on mismatch.
bool aead_open_inplace(const Key32& key, const Nonce12& nonce, ByteView ad, std::span<uint8_t> data,
                       const uint8_t tag[16]);

// The fixed 3-byte associated data of sealed messages (presence, invites, pairing).
inline constexpr std::array<uint8_t, 3> AEAD_LABEL = {'z', 'l', '1'};
// nonce(12) | ciphertext | tag(16), nonce fresh from random_bytes.
Bytes aead_seal(const Key32& key, ByteView plaintext);
std::optional<Bytes> aead_open(const Key32& key, ByteView sealed);

// Constant-time comparison of equal-length buffers.
bool ct_equal(const uint8_t* a, const uint8_t* b, std::size_t n);

}  // namespace tovmira
