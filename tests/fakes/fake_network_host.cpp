#include "fakes/fake_network_host.hpp"

#include "foundations/text.hpp"

namespace tovmira::fakes {

class FakeAdapter : public HostAdapter {
 public:
  FakeAdapter(const ChannelTap& tap, std::shared_ptr<std::atomic<int>> open) : tap_(tap), open_(std::move(open)) {
    ++*open_;
  }
  ~FakeAdapter() override { --*open_; }
  std::string guid() const override { return "fake0"; }
  std::string interface_name() const override { return "fake0"; }
  std::unique_ptr<FrameReader> reader() override { return tap_.reader(); }
  std::unique_ptr<FrameWriter> writer() override { return tap_.writer(); }

 private:
  ChannelTap tap_;
  std::shared_ptr<std::atomic<int>> open_;
};

void FakeNetworkHost::record(std::string s) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(s));
}

std::expected<void, std::string> FakeNetworkHost::revert_system_changes() {
  record("revert");
  if (!revert_error.empty()) return std::unexpected(revert_error);
  return {};
}

std::expected<std::shared_ptr<HostAdapter>, std::string> FakeNetworkHost::open_adapter(std::string_view preferred,
                                                                                       std::size_t) {
  record(strf("open {}", preferred));
  if (!open_error.empty()) return std::unexpected(open_error);
  return std::make_shared<FakeAdapter>(tap, open_);
}

std::expected<void, std::string> FakeNetworkHost::set_ipv4_address(const HostAdapter&, Ipv4 address, uint8_t prefix) {
  record(strf("address {}/{}", to_string(address), prefix));
  if (!address_error.empty()) return std::unexpected(address_error);
  return {};
}

std::vector<std::string> FakeNetworkHost::other_vpn_adapters(const HostAdapter&) { return {}; }

void FakeNetworkHost::configure_interface(const HostAdapter&, Ipv4 subnet, uint8_t prefix, uint32_t mtu,
                                          bool games_broadcast) {
  record(strf("configure {}/{} mtu {} games {}", to_string(subnet), prefix, mtu, games_broadcast));
}

std::vector<std::string> FakeNetworkHost::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeNetworkHost::open_adapters() const { return open_->load(); }

}  // namespace tovmira::fakes
