#include "platform/best_route.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

TEST(BestRouteLinux, LocalAddressesHaveNoNextHop) {
  EXPECT_FALSE(best_route_next_hop(Ipv4{0x7F000001}));
  EXPECT_FALSE(best_route_next_hop(Ipv4{0x7F000002}));
}

}  // namespace
}  // namespace tovmira
