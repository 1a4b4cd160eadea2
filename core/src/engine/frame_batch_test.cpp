#include "engine/frame_batch.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tovmira {
namespace {

TEST(FrameBatch, TargetsNumberedInOrderOfFirstUse) {
  const std::vector<int> pairs{7, 3, 7, 9, 3, 3, 1};
  std::vector<uint16_t> dest(pairs.size());
  std::vector<int> distinct(pairs.size());
  const std::size_t n = number_targets(std::span<const int>(pairs), std::span<uint16_t>(dest), std::span<int>(distinct));
  ASSERT_EQ(n, 4u);
  EXPECT_EQ(std::vector<int>(distinct.begin(), distinct.begin() + 4), (std::vector<int>{7, 3, 9, 1}));
  EXPECT_EQ(dest, (std::vector<uint16_t>{0, 1, 0, 2, 1, 1, 3}));
}

// A system that takes at most `per_call` packets a call and refuses the ones in `refused` (a
// refused packet fails the call when it comes first, else ends the call before it).
struct FakeSystem {
  std::size_t per_call;
  std::set<uint8_t> refused;
  std::vector<uint8_t> wire;
  int calls = 0;
  std::expected<std::size_t, std::string> operator()(std::span<const std::span<const uint8_t>> rest) {
    ++calls;
    std::size_t n = 0;
    while (n < rest.size() && n < per_call && !refused.contains(rest[n][0])) wire.push_back(rest[n++][0]);
    if (n == 0) return std::unexpected(std::string("No buffer space available"));
    return n;
  }
};

TEST(FrameBatch, ShortAndFailedSendsGoOnWhereTheyStopped) {
  std::vector<std::vector<uint8_t>> bytes;
  for (uint8_t i = 0; i < 20; ++i) bytes.push_back({i});
  std::vector<std::span<const uint8_t>> packets(bytes.begin(), bytes.end());
  struct Case {
    std::size_t per_call;
    std::set<uint8_t> refused;
    int calls;
  } cases[] = {
      {64, {}, 1},         // all at once
      {7, {}, 3},          // short sends: 7 + 7 + 6
      {64, {0}, 2},        // the first refused, the rest in one go
      {64, {5, 6}, 4},     // 0-4, 5 fails, 6 fails, 7-19
      {3, {19}, 8},        // the last refused
  };
  for (const auto& c : cases) {
    FakeSystem sys{c.per_call, c.refused, {}, 0};
    const std::size_t sent = send_in_full(packets, sys);
    std::vector<uint8_t> want;
    for (uint8_t i = 0; i < 20; ++i)
      if (!c.refused.contains(i)) want.push_back(i);
    EXPECT_EQ(sys.wire, want) << c.per_call;
    EXPECT_EQ(sent, want.size());
    EXPECT_EQ(sys.calls, c.calls) << c.per_call << " " << c.refused.size();
  }
}

}  // namespace
}  // namespace tovmira
