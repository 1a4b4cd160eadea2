// Sending a batch of sealed frames: every frame goes to its own targets, each target gets its
// frames in the order they were read and in as few system calls as the socket allows.
//
//   pairs: (frame, target) in read order -> number_targets -> per target, its frames in order
//   per target: send_in_full(its packets, one batched send)
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace tovmira {

// Numbers the distinct targets of a batch in order of first appearance. pair_target[i] is
// the target of pair i; pair_dest[i] gets its number, distinct[number] the target. Returns
// how many there are. pair_dest is as long as pair_target and distinct has room for them all.
template <class T>
std::size_t number_targets(std::span<const T> pair_target, std::span<uint16_t> pair_dest, std::span<T> distinct) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < pair_target.size(); ++i) {
    std::size_t d = 0;
    while (d < count && !(distinct[d] == pair_target[i])) ++d;
    if (d == count) distinct[count++] = pair_target[i];
    pair_dest[i] = static_cast<uint16_t>(d);
  }
  return count;
}

// Sends every packet with `send` (which takes the rest of the list and returns how many of them
// left, or an error when the first did not). After a short send it goes on from where the
// system stopped; a packet the system refused is skipped, as a single send error would be.
// Returns how many were sent.
template <class Send>
std::size_t send_in_full(std::span<const std::span<const uint8_t>> packets, Send&& send) {
  std::size_t at = 0, sent = 0;
  while (at < packets.size()) {
    std::expected<std::size_t, std::string> r = send(packets.subspan(at));
    if (!r || *r == 0) {
      ++at;
      continue;
    }
    const std::size_t n = *r < packets.size() - at ? *r : packets.size() - at;
    at += n;
    sent += n;
  }
  return sent;
}

}  // namespace tovmira
