// Network interfaces from /sys/class/net, classified by their kind.
#include "platform/adapter_registry.hpp"

#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundations/text.hpp"
#include "platform/linux/ifname.hpp"

namespace tovmira {

namespace {

namespace fs = std::filesystem;

// At most `limit` bytes of a small sysfs file; empty when unreadable.
std::string read_small(const fs::path& p, std::size_t limit = 4096) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s(limit, '\0');
  in.read(s.data(), static_cast<std::streamsize>(limit));
  s.resize(static_cast<std::size_t>(in.gcount()));
  return s;
}

std::string uevent_value(const std::string& uevent, std::string_view key) {
  std::size_t at = 0;
  while (at < uevent.size()) {
    auto end = uevent.find('\n', at);
    if (end == std::string::npos) end = uevent.size();
    std::string_view line(uevent.data() + at, end - at);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=')
      return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return {};
}

std::string interface_kind(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / "tun_flags", ec)) {
    auto text = read_small(dir / "tun_flags", 32);
    unsigned long flags = std::strtoul(text.c_str(), nullptr, 16);
    if (flags & 0x0002) return "tap";
    if (flags & 0x0001) return "tun";
  }
  if (fs::exists(dir / "bridge", ec)) return "bridge";
  auto devtype = uevent_value(read_small(dir / "uevent"), "DEVTYPE");
  bool plain = !devtype.empty() && devtype.size() <= 32 &&
               std::all_of(devtype.begin(), devtype.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
  return plain ? devtype : std::string();
}

std::string kind_text(const std::string& kind) {
  if (kind == "tap") return "TAP device";
  if (kind == "tun") return "TUN device";
  if (kind == "wireguard") return "WireGuard tunnel";
  if (kind == "bridge") return "Linux bridge";
  if (kind == "vxlan") return "VXLAN overlay";
  if (kind == "geneve") return "Geneve overlay";
  return kind.empty() ? std::string("network interface") : kind;
}

}  // namespace

std::vector<NetAdapterEntry> list_net_adapters() {
  struct Item {
    long index;
    NetAdapterEntry entry;
  };
  std::vector<Item> items;
  std::error_code ec;
  for (fs::directory_iterator it("/sys/class/net", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name == "lo" || !is_valid_ifname(name)) continue;
    NetAdapterEntry e;
    e.guid = name;
    e.name = name;
    e.kind = interface_kind(it->path());
    e.component = e.kind;
    e.description = name + " " + kind_text(e.kind);
    long index = std::strtol(read_small(it->path() / "ifindex", 32).c_str(), nullptr, 10);
    items.push_back({index, std::move(e)});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.index < b.index; });
  std::vector<NetAdapterEntry> out;
  for (auto& i : items) out.push_back(std::move(i.entry));
  return out;
}

std::optional<std::string> adapter_connection_name(std::string_view guid) {
  std::string name(guid);
  if (!is_valid_ifname(name) || if_nametoindex(name.c_str()) == 0) return std::nullopt;
  return name;
}

std::optional<std::string> adapter_name_error(std::string_view name) {
  if (is_valid_ifname(name)) return std::nullopt;
  return strf("an interface name is 1 to {} letters, digits, - _ and .", IFNAMSIZ - 1);
}

std::optional<TapAdapter> tap_adapter_to_create(std::string_view preferred) {
  std::string name = is_valid_ifname(preferred) ? std::string(preferred) : std::string("zel0");
  if (if_nametoindex(name.c_str()) != 0) return std::nullopt;
  if (access("/dev/net/tun", F_OK) != 0) return std::nullopt;
  return TapAdapter{name, name};
}

}  // namespace tovmira
