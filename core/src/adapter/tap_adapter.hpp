// Finding, ranking and opening the virtual Ethernet adapter, and the other VPN adapters.
//
// Usage (network start, packet threads):
//   auto dev = open_tap_adapter(config_get(cfg, "iface"));   // expected<TapDevicePtr, text>
//   if (!dev) fail(strf("cannot open TAP adapter: {}", dev.error()));
//   (*dev)->guid, (*dev)->mac, tap_interface_name(**dev)
//   each I/O thread: TapOverlapped ctx = new_tap_overlapped((*dev)->handle);
//                    (or one of (*dev)->queues: each reads its own share of the flows)
//                    tap_read / tap_write (platform/tap_device.hpp)
//   stop: when the last reference goes, ~TapDevice sets the media status to disconnected
//         and closes the handle; drop every TapOverlapped first.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapter_registry.hpp"
#include "platform/tap_device.hpp"

namespace tovmira {

// The opened adapter, shared by the network session and its packet threads.
struct TapDevice {
  std::string guid;
  std::string name;  // connection name found when opening
  TapHandle handle = TAP_INVALID_HANDLE;
  std::vector<TapHandle> queues;  // further queues of a multi-queue adapter, beside handle
  MacAddress mac{};  // zero when the driver did not answer

  TapDevice() = default;
  TapDevice(const TapDevice&) = delete;
  TapDevice& operator=(const TapDevice&) = delete;
  // Closes the queues, sets the media status to disconnected and closes the handle.
  ~TapDevice();
};
using TapDevicePtr = std::shared_ptr<TapDevice>;

// What opening needs from the system; tests pass their own.
struct TapSystem {
  std::function<std::vector<NetAdapterEntry>()> list;
  std::function<std::optional<TapAdapter>(std::string_view preferred)> to_create;
  std::function<std::expected<TapHandle, TapError>(const TapAdapter&)> open;
  std::function<std::optional<MacAddress>(TapHandle)> mac;
  std::function<bool(TapHandle, const MacAddress&)> set_mac;  // empty: the adapter keeps its MAC
  std::function<bool(TapHandle, bool)> media;
  std::function<void(TapHandle)> close;
  std::function<std::expected<TapHandle, TapError>(TapHandle)> open_queue;  // empty: no queues
};
TapSystem system_tap();

// Installed TAP adapters in system order.
std::vector<TapAdapter> list_tap_adapters();
std::vector<TapAdapter> tap_adapters_of(const std::vector<NetAdapterEntry>& entries);

// 0: the stored GUID (ASCII case ignored); 1: the preferred name (case ignored) or a name
// holding "tovmira"; 2: anything else.
int tap_candidate_rank(const TapAdapter& a, std::string_view stored_guid, std::string_view preferred);
// Stable sort by rank.
std::vector<TapAdapter> rank_tap_candidates(std::vector<TapAdapter> list, std::string_view stored_guid,
                                            std::string_view preferred);

// Tries the adapters best rank first and opens the first that is free; remembers it in
// tap.guid. Asks for up to `queues` queues in all; fewer when the adapter has no more. With
// `mac`, gives the adapter that address where the system allows it (`mac` then reads what it has).
// Errors: "no TAP-Windows adapter installed (reinstall Tovmira VPN Rera)",
// "another tovmira runs a network here on {name}: …" when the adapter it would take (stored or
// preferred) is held, else "all TAP adapters are in use"; or (without administrator rights) the last open error with
// the adapter's name and how to get the rights.
std::expected<TapDevicePtr, std::string> open_tap_adapter(std::string_view preferred, std::size_t queues = 1,
                                                          std::optional<MacAddress> mac = std::nullopt);
std::expected<TapDevicePtr, std::string> open_tap_adapter_with(const TapSystem& sys, std::string_view preferred,
                                                               std::size_t queues = 1,
                                                               std::optional<MacAddress> mac = std::nullopt);

// The adapter's current connection name, else the one found when opening.
std::string tap_interface_name(const TapDevice& dev);

// One warning text per other VPN, overlay or bridge adapter, in system order.
std::vector<std::string> find_other_vpn_adapters(std::string_view own_guid);
std::vector<std::string> other_vpn_entries(const std::vector<NetAdapterEntry>& entries, std::string_view own_guid);
// The label of an adapter's "description component" text; none when it is no known VPN.
std::optional<std::string> vpn_label(std::string_view description, std::string_view component);

}  // namespace tovmira
