// The interfaces' addresses, on both systems (Wine takes the host's).
#include "platform/resolver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tovmira {
namespace {

TEST(Resolver, InterfaceAddressesHoldTheRouteSourceAndNoLoopback) {
  const auto addrs = interface_ipv4_addresses();
  for (Ipv4 ip : addrs) EXPECT_NE(ip.value >> 24, 127u) << to_string(ip);
  // The address the system sends from toward the Internet is one of an interface that is up.
  const auto source = local_ipv4();
  ASSERT_TRUE(source) << "this test needs a route toward the Internet (nothing is sent)";
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), *source), addrs.end()) << to_string(*source);
}

}  // namespace
}  // namespace tovmira
