// A host for network start and stop with channel adapters and no system changes: every call
// is recorded, the adapters are ChannelTaps the test drives.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "engine/network.hpp"
#include "fakes/channel_tap.hpp"

namespace tovmira::fakes {

class FakeNetworkHost : public NetworkHost {
 public:
  ChannelTap tap;
  std::string open_error;       // when set, open_adapter fails with it
  std::string address_error;    // when set, set_ipv4_address fails with it
  std::string revert_error;     // when set, revert_system_changes refuses with it

  std::expected<void, std::string> revert_system_changes() override;
  std::expected<std::shared_ptr<HostAdapter>, std::string> open_adapter(std::string_view preferred,
                                                                      std::size_t queues) override;
  std::expected<void, std::string> set_ipv4_address(const HostAdapter& adapter, Ipv4 address, uint8_t prefix) override;
  std::vector<std::string> other_vpn_adapters(const HostAdapter& adapter) override;
  void configure_interface(const HostAdapter& adapter, Ipv4 subnet, uint8_t prefix, uint32_t mtu,
                           bool games_broadcast) override;

  // What happened, in order ("revert", "open zel0", "address 10.77.1.2/16", "configure ...").
  std::vector<std::string> calls() const;
  // Open adapters that have not been closed yet.
  int open_adapters() const;

 private:
  friend class FakeAdapter;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
  void record(std::string s);
};

}  // namespace tovmira::fakes
