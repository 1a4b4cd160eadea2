// The real host of a network: the TAP adapter and the system's tools.
#include "adapter/host_setup.hpp"
#include "adapter/tap_adapter.hpp"
#include "engine/derive.hpp"
#include "engine/network.hpp"

namespace tovmira {

namespace {

// Each context keeps the device open; it is dropped before the device (member order). The
// handle is its queue's.
class TapFrameReader : public FrameReader {
 public:
  TapFrameReader(TapDevicePtr dev, TapHandle handle) : dev_(std::move(dev)), ctx_(new_tap_overlapped(handle)) {}
  std::expected<std::size_t, std::string> read_frame(std::span<uint8_t> buf,
                                                     std::chrono::milliseconds timeout) override {
    auto n = tap_read(ctx_, buf, timeout);
    if (!n) return std::unexpected(n.error().text());
    return *n;
  }
  bool enable_offload() override { return offload_ = tap_enable_offload(ctx_); }
  bool can_read_waiting() const override { return tap_can_try_read(ctx_); }
  std::expected<bool, std::string> wait_readable(std::chrono::milliseconds timeout) override {
    auto r = tap_wait_readable(ctx_, timeout);
    if (!r) return std::unexpected(r.error().text());
    return *r;
  }
  std::expected<std::size_t, std::string> read_waiting(FrameOffload& off, std::span<uint8_t> buf) override {
    if (!tap_can_try_read(ctx_)) return 0;
    auto n = offload_ ? tap_read_offload(ctx_, off, buf, std::chrono::milliseconds(0))
                      : tap_read(ctx_, buf, std::chrono::milliseconds(0));
    if (!n) return std::unexpected(n.error().text());
    return *n;
  }
  std::expected<std::size_t, std::string> read_offload(FrameOffload& off, std::span<uint8_t> buf,
                                                       std::chrono::milliseconds timeout) override {
    auto n = tap_read_offload(ctx_, off, buf, timeout);
    if (!n) return std::unexpected(n.error().text());
    return *n;
  }

 private:
  TapDevicePtr dev_;
  TapOverlapped ctx_;
  bool offload_ = false;
};

class TapFrameWriter : public FrameWriter {
 public:
  TapFrameWriter(TapDevicePtr dev, TapHandle handle) : dev_(std::move(dev)), ctx_(new_tap_overlapped(handle)) {}
  std::expected<void, std::string> write_frame(std::span<const uint8_t> frame) override {
    auto r = tap_write(ctx_, ctx_.handle, frame);
    if (!r) return std::unexpected(r.error().text());
    return {};
  }
  bool can_write_offload() const override { return tap_can_write_offload(ctx_); }
  std::expected<void, std::string> write_offload(const FrameOffload& off, std::span<const uint8_t> frame) override {
    auto r = tap_write_offload(ctx_, ctx_.handle, off, frame);
    if (!r) return std::unexpected(r.error().text());
    return {};
  }

 private:
  TapDevicePtr dev_;
  TapOverlapped ctx_;
};

class TapHostAdapter : public HostAdapter {
 public:
  explicit TapHostAdapter(TapDevicePtr dev) : dev_(std::move(dev)) {}
  std::string guid() const override { return dev_->guid; }
  std::string interface_name() const override { return tap_interface_name(*dev_); }
  std::unique_ptr<FrameReader> reader() override { return queue_reader(0); }
  std::unique_ptr<FrameWriter> writer() override { return queue_writer(0); }
  std::size_t queue_count() const override { return 1 + dev_->queues.size(); }
  MacAddress mac() const override { return dev_->mac; }
  std::unique_ptr<FrameReader> queue_reader(std::size_t queue) override {
    return std::make_unique<TapFrameReader>(dev_, handle_of(queue));
  }
  std::unique_ptr<FrameWriter> queue_writer(std::size_t queue) override {
    return std::make_unique<TapFrameWriter>(dev_, handle_of(queue));
  }

 private:
  // Out of range: queue 0.
  TapHandle handle_of(std::size_t queue) const {
    return queue == 0 || queue > dev_->queues.size() ? dev_->handle : dev_->queues[queue - 1];
  }
  TapDevicePtr dev_;
};

class SystemHost : public NetworkHost {
 public:
  std::expected<void, std::string> revert_system_changes() override { return tovmira::revert_system_changes(); }
  std::expected<std::shared_ptr<HostAdapter>, std::string> open_adapter(std::string_view preferred,
                                                                      std::size_t queues) override {
    auto dev = open_tap_adapter(preferred, queues, derive_adapter_mac(load_device_id()));
    if (!dev) return std::unexpected(dev.error());
    return std::make_shared<TapHostAdapter>(std::move(*dev));
  }
  std::expected<void, std::string> set_ipv4_address(const HostAdapter& adapter, Ipv4 address,
                                                    uint8_t prefix) override {
    return tovmira::set_ipv4_address(adapter.guid(), address, prefix);
  }
  std::vector<std::string> other_vpn_adapters(const HostAdapter& adapter) override {
    return find_other_vpn_adapters(adapter.guid());
  }
  void configure_interface(const HostAdapter& adapter, Ipv4 subnet, uint8_t prefix, uint32_t mtu,
                           bool games_broadcast) override {
    configure_tap_interface(interface_placeholder(adapter.guid()), subnet, prefix, mtu, games_broadcast);
  }
};

}  // namespace

std::shared_ptr<NetworkHost> system_network_host() { return std::make_shared<SystemHost>(); }

std::expected<NetworkSession, std::string> network_start(const Config& cfg) {
  return network_start_on(cfg, system_network_host());
}

}  // namespace tovmira
