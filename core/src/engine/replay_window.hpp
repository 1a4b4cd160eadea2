// Sliding window over the last 64 sequence numbers of one sender: each authenticated packet
// is accepted once, late packets up to 63 behind the highest are still taken.
#pragma once
#include <cstdint>

namespace tovmira {

struct ReplayWindow {
  uint64_t highest = 0;  // highest sequence accepted so far
  uint64_t bitmap = 0;   // bit i: sequence highest - i was accepted
};

// True (and the window updated) when seq was not seen and is not too old; false otherwise,
// window unchanged. Call only for packets whose tag checked.
bool replay_accept(ReplayWindow& window, uint64_t seq);

}  // namespace tovmira
