#include "engine/replay_window.hpp"

namespace tovmira {

namespace {
constexpr uint64_t WINDOW = 64;
}

bool replay_accept(ReplayWindow& w, uint64_t seq) {
  if (seq > w.highest) {
    uint64_t d = seq - w.highest;
    w.bitmap = d < WINDOW ? (w.bitmap << d) | 1 : 1;
    w.highest = seq;
    return true;
  }
  uint64_t d = w.highest - seq;
  if (d >= WINDOW) return false;
  uint64_t bit = uint64_t{1} << d;
  if (w.bitmap & bit) return false;
  w.bitmap |= bit;
  return true;
}

}  // namespace tovmira
