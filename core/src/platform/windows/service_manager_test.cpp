#include <gtest/gtest.h>

#include "platform/service_manager.hpp"
#include "platform/tcp_socket.hpp"

namespace tovmira {
namespace {

TEST(ServiceManagerWindows, ScLists) {
  std::vector<std::vector<std::string>> runs;
  RunCommand record = [&](std::span<const std::string> argv) {
    runs.emplace_back(argv.begin(), argv.end());
    return true;
  };
  ASSERT_TRUE(register_service("C:\\Program Files\\Tovmira\\tovmira.exe", record));
  EXPECT_TRUE(enable_service(record));
  EXPECT_TRUE(start_service_now(record));
  using V = std::vector<std::string>;
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0], (V{"sc", "create", "TovmiraVPNRera", "binPath=", "\"C:\\Program Files\\Tovmira\\tovmira.exe\" service",
                        "start=", "auto", "DisplayName=", "Tovmira VPN Rera"}));
  EXPECT_EQ(runs[1], (V{"sc", "description", "TovmiraVPNRera", "Decentralized peer-to-peer Layer 2 VPN for LAN gaming"}));
  EXPECT_EQ(runs[2], (V{"sc", "failure", "TovmiraVPNRera", "reset=", "60", "actions=", "restart/2000"}));
  EXPECT_EQ(runs[3], (V{"sc", "config", "TovmiraVPNRera", "start=", "auto"}));
  EXPECT_EQ(runs[4], (V{"sc", "start", "TovmiraVPNRera"}));
}

TEST(ServiceManagerWindows, ControlPortIsExclusive) {
  auto l = tcp_listen_loopback(0, false, 128);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(exclusive_address_use(*l), std::optional<bool>(true));
}

}  // namespace
}  // namespace tovmira
