#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/boot.hpp"

namespace tovmira {
namespace {

using std::chrono::seconds;

// The service tries again for a taken control port after longer and longer waits, gives the
// last 2 to the service manager, and ends cleanly when stopped while it waits.
TEST(ServiceStart, WaitsLongerEachTimeForATakenPort) {
  struct Case {
    const char* name;
    std::vector<int> codes;     // what each run of the daemon ends with
    int stop_in_wait;           // the wait during which a stop comes (0: none)
    int want;
    std::size_t runs;
    std::vector<seconds> waits;
  };
  const std::vector<seconds> all{seconds(1), seconds(2), seconds(4), seconds(8), seconds(16)};
  const Case cases[] = {
      {"starts", {0}, 0, 0, 1, {}},
      {"another failure is not waited for", {1}, 0, 1, 1, {}},
      {"the port comes free", {2, 2, 0}, 0, 0, 3, {seconds(1), seconds(2)}},
      {"the port stays taken", {2, 2, 2, 2, 2, 2, 2}, 0, 2, 6, all},
      {"stopped while waiting", {2, 2, 2}, 2, 0, 2, {seconds(1), seconds(2)}},
  };
  for (const auto& c : cases) {
    std::size_t runs = 0;
    std::vector<seconds> waits;
    int code = retry_while_port_taken([&] { return c.codes[std::min(runs++, c.codes.size() - 1)]; }, PORT_WAITS,
                                      [&](seconds d) {
                                        waits.push_back(d);
                                        return static_cast<int>(waits.size()) != c.stop_in_wait;
                                      });
    EXPECT_EQ(code, c.want) << c.name;
    EXPECT_EQ(runs, c.runs) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

TEST(ServiceStart, SleepEndsAtAStop) {
  std::atomic<bool> stop{false};
  EXPECT_TRUE(sleep_unless_stopped(seconds(0), stop));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep_unless_stopped(seconds(30), stop));
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
  stopper.join();
  EXPECT_FALSE(sleep_unless_stopped(seconds(0), stop));
}

}  // namespace
}  // namespace tovmira
