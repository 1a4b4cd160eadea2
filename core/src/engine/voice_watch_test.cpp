#include "engine/voice_watch.hpp"

#include <gtest/gtest.h>

#include "foundations/log.hpp"

namespace tovmira {
namespace {

using V4 = std::vector<TcpListener4>;
using V6 = std::vector<TcpListener6>;

TEST(VoiceWatch, MatchTable) {
  Ipv4 vip{0x0A4D0102};
  TcpListener6 any6{{}, 64738};
  TcpListener6 lo6{{}, 64738};
  lo6.address[15] = 1;
  struct Case {
    std::optional<V4> v4;
    std::optional<V6> v6;
    bool present;
  } cases[] = {
      {V4{{{0, 0, 0, 0}, 64738}}, std::nullopt, true},
      {V4{{{10, 77, 1, 2}, 64738}}, std::nullopt, true},
      {V4{{{127, 0, 0, 1}, 64738}}, V6{lo6}, false},
      {V4{{{192, 168, 1, 9}, 64738}}, std::nullopt, false},
      {V4{{{0, 0, 0, 0}, 64739}}, std::nullopt, false},
      {V4{}, V6{any6}, true},
      {std::nullopt, V6{any6}, true},
      {std::nullopt, std::nullopt, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(voice_listener_present(cases[i].v4, cases[i].v6, vip, 64738), cases[i].present) << i;
}

TEST(VoiceWatch, PublishesAndLogsChanges) {
  EngineShared shared{UdpSocket{}, Key32{}, 1, std::nullopt, nullptr, std::make_shared<std::atomic<bool>>(false)};
  auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : log_history())
      if (l.ends_with(text)) ++n;
    return n;
  };
  const std::string found = "voice server (Mumble) found on port 64738: announced to the other devices";
  const std::string gone = "voice server (Mumble) stopped";
  std::size_t f0 = count(found), g0 = count(gone);
  voice_check(shared, false, 64738);
  EXPECT_EQ(count(gone), g0);
  voice_check(shared, true, 64738);
  voice_check(shared, true, 64738);
  EXPECT_EQ(shared.voice_port.load(), 64738u);
  EXPECT_EQ(count(found), f0 + 1);
  voice_check(shared, false, 64738);
  voice_check(shared, false, 64738);
  EXPECT_EQ(shared.voice_port.load(), 0u);
  EXPECT_EQ(count(gone), g0 + 1);
}

TEST(VoiceWatch, ThreadEndsWithTheStopFlag) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto shared = std::make_shared<EngineShared>(UdpSocket{}, Key32{}, 1, std::nullopt, nullptr, stop);
  auto begin = std::chrono::steady_clock::now();
  std::thread t(voice_watch_thread_main, shared, Ipv4{0x0A4D0102}, uint16_t{1});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop->store(true);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace tovmira
