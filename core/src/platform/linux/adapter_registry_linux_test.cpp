#include "platform/adapter_registry.hpp"

#include <gtest/gtest.h>

#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "platform/linux/ifname.hpp"

namespace tovmira {
namespace {

TEST(LinuxIfname, AcceptedNames) {
  for (const char* ok : {"zel0", "a", "tap-1", "br_x.2", "abcdefghijklmno"}) EXPECT_TRUE(is_valid_ifname(ok)) << ok;
  for (const char* bad : {"", ".", "..", "abcdefghijklmnop", "zel%d", "a/b", "a b", "a:1", "Ethernet 3", "\xc3\xa9"})
    EXPECT_FALSE(is_valid_ifname(bad)) << bad;
}

TEST(LinuxIfname, TheIfaceSettingIsRefusedWithItsReason) {
  const char* why = "an interface name is 1 to 15 letters, digits, - _ and .";
  struct {
    const char* value;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"zel1", nullptr},
      {"", nullptr},  // empty: the default adapter
      {"abcdefghijklmno", nullptr},
      {"a/b", why},
      {"abcdefghijklmnopqrst", why},  // 20 characters
      {"Ethernet 3", why},
  };
  for (auto& c : cases) {
    auto got = check_setting("iface", c.value);
    if (!c.refusal)
      EXPECT_FALSE(got) << c.value << ": " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("accepted"), strf("invalid iface '{}': {} (example iface=zel0)", c.value, c.refusal));
  }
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
