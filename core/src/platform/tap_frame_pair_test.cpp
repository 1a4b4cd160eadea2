#include <gtest/gtest.h>

#include <thread>

#include "platform/tap_device.hpp"

namespace tovmira {
namespace {

TEST(TapFramePair, FramesArriveWholeBothWaysAndIdleReadsTimeOut) {
  auto pair = tap_frame_pair();
  ASSERT_TRUE(pair) << pair.error().text();
  auto [a, b] = *pair;
  {
    TapOverlapped ra = new_tap_overlapped(a), wa = new_tap_overlapped(a);
    TapOverlapped rb = new_tap_overlapped(b), wb = new_tap_overlapped(b);
    std::array<uint8_t, 2048> buf{};

    auto t0 = std::chrono::steady_clock::now();
    auto idle = tap_read(rb, buf, std::chrono::milliseconds(50));
    ASSERT_TRUE(idle) << idle.error().text();
    EXPECT_EQ(*idle, 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));

    // The outstanding read (Windows) completes with the next frame into the same buffer.
    std::vector<uint8_t> f1(60, 0xab), f2(1514, 0xcd);
    ASSERT_TRUE(tap_write(wa, a, f1));
    ASSERT_TRUE(tap_write(wa, a, f2));
    auto n1 = tap_read(rb, buf, TAP_WAIT);
    ASSERT_TRUE(n1);
    EXPECT_EQ(*n1, 60u);
    EXPECT_EQ(buf[59], 0xab);
    auto n2 = tap_read(rb, buf, TAP_WAIT);
    ASSERT_TRUE(n2);
    EXPECT_EQ(*n2, 1514u);
    EXPECT_EQ(buf[1513], 0xcd);

    std::vector<uint8_t> back(42, 7);
    ASSERT_TRUE(tap_write(wb, b, back));
    auto n3 = tap_read(ra, buf, TAP_WAIT);
    ASSERT_TRUE(n3);
    EXPECT_EQ(*n3, 42u);
    // A read left outstanding here is cancelled when its context goes.
    auto idle2 = tap_read(ra, buf, std::chrono::milliseconds(10));
    ASSERT_TRUE(idle2);
    EXPECT_EQ(*idle2, 0u);
  }
  tap_close_handle(a);
  tap_close_handle(b);
}

}  // namespace
}  // namespace tovmira
