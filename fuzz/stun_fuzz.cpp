// STUN datagrams from any source: the decoder, the mapped address and the XOR address reader.
#include <cstddef>
#include <cstdint>

#include "engine/stun.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = stun_decode(tovmira::ByteView(data, size));
  if (!m) return 0;
  (void)stun_mapped_address(*m);
  for (const auto& a : m->attributes) (void)stun_xor_address(a.value);
  // What decodes must encode back to a message that decodes the same.
  Bytes again = stun_encode(m->type, m->txid, m->attributes);
  auto m2 = stun_decode(again);
  if (!m2 || m2->attributes != m->attributes || m2->type != m->type) __builtin_trap();
  return 0;
}
