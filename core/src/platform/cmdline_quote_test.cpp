#include "platform/cmdline_quote.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovmira {
namespace {

TEST(WindowsCommandLine, StandardQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"netsh", "netsh"},
      {"", "\"\""},
      {"Ethernet 3", "\"Ethernet 3\""},
      {"name=Tovmira VPN Rera (LAN)", "\"name=Tovmira VPN Rera (LAN)\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_windows_arg(in), out) << in;
  std::vector<std::string> argv = {"netsh", "interface", "Bob's TAP", "mtu=1400"};
  EXPECT_EQ(windows_command_line(argv), "netsh interface \"Bob's TAP\" mtu=1400");
}

}  // namespace
}  // namespace tovmira
