#include "platform/adapter_registry.hpp"

#include <gtest/gtest.h>

#include "platform/linux/ifname.hpp"

namespace tovmira {
namespace {

TEST(LinuxIfname, AcceptedNames) {
  for (const char* ok : {"zel0", "a", "tap-1", "br_x.2", "abcdefghijklmno"}) EXPECT_TRUE(is_valid_ifname(ok)) << ok;
  for (const char* bad : {"", ".", "..", "abcdefghijklmnop", "zel%d", "a/b", "a b", "a:1", "Ethernet 3", "\xc3\xa9"})
    EXPECT_FALSE(is_valid_ifname(bad)) << bad;
}

TEST(LinuxAdapters, ConnectionNameIsTheInterfaceWhileItExists) {
  EXPECT_EQ(adapter_connection_name("lo"), "lo");
  EXPECT_EQ(adapter_connection_name("tvnosuch0"), std::nullopt);
  EXPECT_EQ(adapter_connection_name("../lo"), std::nullopt);
  EXPECT_EQ(tap_adapter_to_create("lo"), std::nullopt);  // exists already
  auto made = tap_adapter_to_create("Ethernet 3");         // not a Linux name: the default
  if (made) {
    EXPECT_EQ(made->guid, "zel0");
  }
  for (const auto& e : list_net_adapters()) {
    EXPECT_NE(e.guid, "lo");
    EXPECT_EQ(e.guid, e.name);
    EXPECT_TRUE(e.description.starts_with(e.name + " "));
  }
}

}  // namespace
}  // namespace tovmira
