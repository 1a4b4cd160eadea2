#include "adapter/tap_adapter.hpp"

#include <algorithm>

#include "foundations/datadir.hpp"
#include "foundations/text.hpp"
#include "platform/files.hpp"
#include "platform/process_info.hpp"

namespace tovmira {

namespace {

constexpr std::string_view TAP_GUID_FILE = "tap.guid";

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_tap_entry(const NetAdapterEntry& e) {
  if (e.guid.empty()) return false;
  if (!e.kind.empty()) return e.kind == "tap";
  auto comp = to_lower_ascii(e.component);
  return contains(comp, "tap0901") || contains(comp, "tap-tovmira");
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view first_word(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  std::size_t start = i;
  while (i < text.size() && !is_space(text[i])) ++i;
  return text.substr(start, i - start);
}

struct Keyword {
  std::string_view word;
  std::string_view label;
};
constexpr Keyword KEYWORDS[] = {
    {"zerotier", "ZeroTier"}, {"tailscale", "Tailscale"}, {"wireguard", "WireGuard"}, {"hamachi", "Hamachi"},
    {"radmin", "Radmin VPN"}, {"nebula", "Nebula"},       {"openvpn", "OpenVPN"},     {"wintun", "WireGuard/Wintun"},
};

struct PrefixRule {
  std::string_view prefix;
  bool alnum;  // else digits only
  std::string_view label;
};
constexpr PrefixRule PREFIXES[] = {
    {"zt", true, "ZeroTier"},    {"wg", false, "WireGuard"},  {"ham", false, "Hamachi"},
    {"tun", false, "VPN (tun)"}, {"tap", false, "VPN (tap)"}, {"utun", false, "VPN (tun)"},
};

// Linux interface kinds that no name rule caught.
struct KindRule {
  std::string_view kind;
  std::string_view label;
};
constexpr KindRule KINDS[] = {
    {"wireguard", "WireGuard"}, {"tun", "VPN (tun)"},           {"tap", "VPN (tap)"},
    {"vxlan", "VXLAN overlay"}, {"geneve", "Geneve overlay"},
};

std::string stored_tap_guid() {
  auto text = read_file(data_file(TAP_GUID_FILE));
  if (!text) return {};
  return std::string(trim_unicode(*text));
}

}  // namespace

TapDevice::~TapDevice() {
  for (TapHandle q : queues) tap_close_handle(q);
  if (handle == TAP_INVALID_HANDLE) return;
  tap_set_media_status(handle, false);
  tap_close_handle(handle);
}

TapSystem system_tap() {
  TapSystem s;
  s.list = [] { return list_net_adapters(); };
  s.to_create = [](std::string_view preferred) { return tap_adapter_to_create(preferred); };
  s.open = [](const TapAdapter& a) { return tap_open_device(a); };
  s.mac = [](TapHandle h) { return tap_get_mac(h); };
  s.set_mac = [](TapHandle h, const MacAddress& m) { return tap_set_mac(h, m); };
  s.media = [](TapHandle h, bool on) { return tap_set_media_status(h, on); };
  s.close = [](TapHandle h) { tap_close_handle(h); };
  s.open_queue = [](TapHandle h) { return tap_open_queue(h); };
  return s;
}

std::vector<TapAdapter> tap_adapters_of(const std::vector<NetAdapterEntry>& entries) {
  std::vector<TapAdapter> out;
  for (const auto& e : entries) {
    if (is_tap_entry(e)) out.push_back({e.guid, e.name});
  }
  return out;
}

std::vector<TapAdapter> list_tap_adapters() { return tap_adapters_of(list_net_adapters()); }

int tap_candidate_rank(const TapAdapter& a, std::string_view stored_guid, std::string_view preferred) {
  if (!stored_guid.empty() && iequals_ascii(a.guid, stored_guid)) return 0;
  if (iequals_ascii(a.name, preferred)) return 1;
  if (contains(to_lower_ascii(a.name), "tovmira")) return 1;
  return 2;
}

std::vector<TapAdapter> rank_tap_candidates(std::vector<TapAdapter> list, std::string_view stored_guid,
                                            std::string_view preferred) {
  std::stable_sort(list.begin(), list.end(), [&](const TapAdapter& x, const TapAdapter& y) {
    return tap_candidate_rank(x, stored_guid, preferred) < tap_candidate_rank(y, stored_guid, preferred);
  });
  return list;
}

std::expected<TapDevicePtr, std::string> open_tap_adapter_with(const TapSystem& sys, std::string_view preferred,
                                                               std::size_t queues, std::optional<MacAddress> mac) {
  auto list = tap_adapters_of(sys.list());
  if (auto extra = sys.to_create(preferred)) {
    bool known = std::any_of(list.begin(), list.end(), [&](const TapAdapter& a) { return a.guid == extra->guid; });
    if (!known) list.push_back(*extra);
  }
  if (list.empty()) return std::unexpected(std::string("no TAP-Windows adapter installed (reinstall Tovmira VPN Rera)"));
  std::optional<std::string> refused;  // the last open error, with the adapter's name
  std::optional<std::string> ours_held;  // the adapter this device would take, held by another
  const std::string stored = stored_tap_guid();
  for (const auto& cand : rank_tap_candidates(std::move(list), stored, preferred)) {
    auto h = sys.open(cand);
    if (!h) {  // held by another program, or gone, or not ours to open
      refused = strf("{}: {}", cand.name, h.error().text());
      if (!ours_held && tap_error_is_busy(h.error()) && tap_candidate_rank(cand, stored, preferred) <= 1)
        ours_held = cand.name.empty() ? cand.guid : cand.name;
      continue;
    }
    auto dev = std::make_shared<TapDevice>();
    dev->guid = cand.guid;
    dev->name = cand.name;
    dev->handle = *h;
    while (sys.open_queue && dev->queues.size() + 1 < queues) {
      auto q = sys.open_queue(*h);
      if (!q) break;  // the adapter has no more (or no queues at all)
      dev->queues.push_back(*q);
    }
    if (mac && sys.set_mac) (void)sys.set_mac(*h, *mac);  // refused: it keeps the one it has
    if (auto got = sys.mac(*h)) dev->mac = *got;
    sys.media(*h, true);
    (void)write_file_private(data_file(TAP_GUID_FILE), cand.guid);
    return dev;
  }
  // Without the rights every open fails: "in use" would send the user looking for another program.
  if (refused && !is_administrator())
    return std::unexpected(strf("{} (needs administrator rights, run this with {})", *refused, administrator_hint()));
  // Another device of this machine (a data folder of its own) on the adapter tovmira takes.
  if (ours_held)
    return std::unexpected(strf("another tovmira runs a network here on {}: stop it first, or give this device an "
                                "adapter of its own (tovmira set iface=<name>)",
                                *ours_held));
  return std::unexpected(std::string("all TAP adapters are in use"));
}

std::expected<TapDevicePtr, std::string> open_tap_adapter(std::string_view preferred, std::size_t queues,
                                                          std::optional<MacAddress> mac) {
  return open_tap_adapter_with(system_tap(), preferred, queues, mac);
}

std::string tap_interface_name(const TapDevice& dev) { return adapter_connection_name(dev.guid).value_or(dev.name); }

std::optional<std::string> vpn_label(std::string_view description, std::string_view component) {
  std::string text = to_lower_ascii(description) + " " + to_lower_ascii(component);
  for (const auto& k : KEYWORDS) {
    if (contains(text, k.word)) return std::string(k.label);
  }
  std::string_view word = first_word(text);
  if (word.size() < 3) return std::nullopt;
  for (const auto& p : PREFIXES) {
    if (word.size() <= p.prefix.size() || !word.starts_with(p.prefix)) continue;
    auto rest = word.substr(p.prefix.size());
    if (std::all_of(rest.begin(), rest.end(), p.alnum ? ascii_alnum : ascii_digit)) return std::string(p.label);
  }
  return std::nullopt;
}

std::vector<std::string> other_vpn_entries(const std::vector<NetAdapterEntry>& entries, std::string_view own_guid) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.guid.empty()) continue;
    if (!own_guid.empty() && iequals_ascii(own_guid, e.guid)) continue;
    if (contains(to_lower_ascii(e.component), "tap-tovmira")) continue;
    if (contains(to_lower_ascii(e.description), "bridge") || e.kind == "bridge") {
      out.push_back(strf("network bridge \"{}\" ({})", e.name, e.description));
      continue;
    }
    auto label = vpn_label(e.description, e.component);
    if (!label && !e.kind.empty()) {
      for (const auto& k : KINDS) {
        if (e.kind == k.kind) label = std::string(k.label);
      }
    }
    if (label) out.push_back(strf("{} adapter \"{}\" ({})", *label, e.name, e.description));
  }
  return out;
}

std::vector<std::string> find_other_vpn_adapters(std::string_view own_guid) {
  return other_vpn_entries(list_net_adapters(), own_guid);
}

}  // namespace tovmira
