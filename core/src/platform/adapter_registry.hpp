// The system's list of network adapters, read only.
//
// Windows: the subkeys of the network adapter class key and their connection names.
// Linux: the interfaces under /sys/class/net; an interface's "GUID" is its name, and its
// connection name is that same name while the interface exists.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

// An installed TAP adapter.
struct TapAdapter {
  std::string guid;  // Windows: NetCfgInstanceId with braces; Linux: the interface name
  std::string name;  // connection name, empty when it has none
  bool operator==(const TapAdapter&) const = default;
};

// One adapter as the system lists it. Missing values are empty texts.
struct NetAdapterEntry {
  std::string guid;
  std::string name;
  std::string component;    // Windows ComponentId as stored; Linux: the same word as kind
  std::string description;  // Windows DriverDesc; Linux: the name and a short kind text
  std::string kind;         // Linux: tap, tun, wireguard, bridge, vxlan, geneve...; Windows: empty
};

// Every adapter in system order (registry order, or interface index order). Empty when the
// list cannot be read. Entries without a GUID are left out.
std::vector<NetAdapterEntry> list_net_adapters();

// The adapter's current connection name; none when the adapter is unknown, its name cannot be
// read or is empty.
std::optional<std::string> adapter_connection_name(std::string_view guid);

// Linux: the TAP interface that opening would create because no interface of that name exists
// (the preferred name when it is a valid interface name, else "zel0"); none when it exists or
// /dev/net/tun is missing. Windows: always none (adapters come with the driver).
std::optional<TapAdapter> tap_adapter_to_create(std::string_view preferred);

// Why a preferred adapter name (the `iface` setting) can never name an adapter here, or none.
// Linux: an interface name (1 to 15 letters, digits, - _ .); Windows: a connection name.
std::optional<std::string> adapter_name_error(std::string_view name);

}  // namespace tovmira
