// Sealed messages come from the broker and from users (invite codes): aead_open must reject
// anything that was not sealed under the key without reading out of bounds, and whatever
// aead_seal makes of the input must open back to it.
#include <cstddef>
#include <cstdint>

#include "foundations/crypto.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace tovmira;
  static const Key32 key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  const ByteView input(data, size);
  auto opened = aead_open(key, input);
  if (opened && opened->size() != size - 28) __builtin_trap();
  const Bytes sealed = aead_seal(key, input);
  auto back = aead_open(key, sealed);
  if (!back || *back != Bytes(input.begin(), input.end())) __builtin_trap();
  // The hashes and MACs take any bytes, of any length.
  (void)sha256(input);
  (void)sha1(input);
  (void)md5(input);
  (void)hmac_sha256(input.first(size / 2), input.subspan(size / 2));
  (void)hmac_sha1(input.first(size / 2), input.subspan(size / 2));
  return 0;
}
