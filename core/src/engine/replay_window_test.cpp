#include "engine/replay_window.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

struct Step {
  uint64_t seq;
  bool accepted;
  uint64_t highest;
  uint64_t bitmap;
};

void run(const std::vector<Step>& steps) {
  ReplayWindow w;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(replay_accept(w, s.seq), s.accepted) << "step " << i << " seq " << s.seq;
    EXPECT_EQ(w.highest, s.highest) << "step " << i;
    EXPECT_EQ(w.bitmap, s.bitmap) << "step " << i;
  }
}

TEST(ReplayWindow, FirstPacketAndRepeat) {
  run({{1, true, 1, 1}, {1, false, 1, 1}, {2, true, 2, 3}, {2, false, 2, 3}, {1, false, 2, 3}});
}

TEST(ReplayWindow, LateButInsideTheWindow) {
  run({{5, true, 5, 1}, {3, true, 5, 0b101}, {4, true, 5, 0b111}, {3, false, 5, 0b111}, {6, true, 6, 0b1111}});
}

TEST(ReplayWindow, WindowEdge) {
  // seq 1 after 65 is 64 behind: too old; seq 2 is 63 behind: taken once.
  run({{65, true, 65, 1}, {1, false, 65, 1}, {2, true, 65, 1 | (uint64_t{1} << 63)}, {2, false, 65, 1 | (uint64_t{1} << 63)}});
}

TEST(ReplayWindow, JumpsResetTheBitmap) {
  run({{1, true, 1, 1}, {2, true, 2, 3}, {66, true, 66, 1}, {2, false, 66, 1}, {3, true, 66, 1 | (uint64_t{1} << 63)},
       {1000, true, 1000, 1}, {UINT64_MAX, true, UINT64_MAX, 1}, {UINT64_MAX, false, UINT64_MAX, 1}});
}

TEST(ReplayWindow, ShiftBy63KeepsOldestBit) {
  run({{1, true, 1, 1}, {64, true, 64, (uint64_t{1} << 63) | 1}, {1, false, 64, (uint64_t{1} << 63) | 1}});
}

}  // namespace
}  // namespace tovmira
