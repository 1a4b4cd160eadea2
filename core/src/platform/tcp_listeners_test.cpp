#include "platform/tcp_listeners.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

TEST(TcpListeners, TablesAreReadable) {
  // A machine without listeners gives an empty table, not an error.
  EXPECT_TRUE(tcp_listeners_v4().has_value());
  auto v6 = tcp_listeners_v6();
  if (v6)
    for (const auto& row : *v6) (void)row.port;
}

}  // namespace
}  // namespace tovmira
