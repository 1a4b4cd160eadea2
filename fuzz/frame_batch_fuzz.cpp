// Splitting a batch of sealed frames by target, and sending it against a system that takes
// only some of each call. Byte 0: packets the system takes per call (0 counts as 1); every
// further byte is one (frame, target) pair: the low 3 bits its target, bit 7 set when the
// system refuses that packet. Each target must get exactly its pairs in their order, and every
// packet that is not refused must leave once, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "engine/frame_batch.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4097) return 0;
  const std::size_t per_call = data[0] ? data[0] : 1;
  std::vector<uint8_t> pairs(data + 1, data + size);
  std::vector<int> target(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) target[i] = pairs[i] & 7;

  std::vector<uint16_t> dest(pairs.size());
  std::vector<int> distinct(pairs.size());
  const std::size_t n = number_targets(std::span<const int>(target), std::span<uint16_t>(dest), std::span<int>(distinct));
  if (n > 8) std::abort();
  std::vector<bool> seen(8, false);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (dest[i] >= n || distinct[dest[i]] != target[i]) std::abort();
    if (!seen[target[i]]) {
      if (dest[i] != next++) std::abort();  // numbered in order of first use
      seen[target[i]] = true;
    }
  }
  if (next != n) std::abort();

  // Per target, its pairs in order, through the partial system.
  std::size_t total = 0;
  for (std::size_t d = 0; d < n; ++d) {
    std::vector<std::span<const uint8_t>> packets;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < pairs.size(); ++i)
      if (dest[i] == d) {
        packets.push_back(std::span<const uint8_t>(&pairs[i], 1));
        index.push_back(i);
      }
    std::vector<const uint8_t*> wire;
    std::size_t calls = 0;
    auto system = [&](std::span<const std::span<const uint8_t>> rest) -> std::expected<std::size_t, std::string> {
      if (++calls > 2 * packets.size() + 1) std::abort();  // always makes progress
      std::size_t k = 0;
      while (k < rest.size() && k < per_call && !(rest[k][0] & 0x80)) wire.push_back(rest[k++].data());
      if (k == 0) return std::unexpected(std::string("refused"));
      return k;
    };
    const std::size_t sent = send_in_full(packets, system);
    if (sent != wire.size()) std::abort();
    std::size_t w = 0;
    for (std::size_t k = 0; k < packets.size(); ++k) {
      if (pairs[index[k]] & 0x80) continue;
      if (w >= wire.size() || wire[w++] != &pairs[index[k]]) std::abort();
    }
    if (w != wire.size()) std::abort();
    total += packets.size();
  }
  if (total != pairs.size()) std::abort();
  return 0;
}
