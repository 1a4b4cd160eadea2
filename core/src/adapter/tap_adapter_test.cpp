#include "adapter/tap_adapter.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fakes/temp_data_dir.hpp"

namespace tovmira {
namespace {

using testing::TempDataDir;

NetAdapterEntry win(std::string guid, std::string name, std::string component, std::string description = "") {
  return {std::move(guid), std::move(name), std::move(component), std::move(description), ""};
}

// What the system answers for an adapter that another program holds.
#ifdef _WIN32
constexpr uint32_t HELD_CODE = 32;  // ERROR_SHARING_VIOLATION
#else
constexpr uint32_t HELD_CODE = 16;  // EBUSY
#endif

// A system whose adapters open unless their GUID is listed as held.
struct FakeTapSystem {
  std::vector<NetAdapterEntry> entries;
  std::optional<TapAdapter> creatable;
  std::set<std::string> held;
  std::set<std::string> gone;  // listed, but the open finds no such device
  std::vector<std::string> tried;
  std::vector<std::pair<TapHandle, bool>> media;
  std::vector<TapHandle> closed;
  std::optional<MacAddress> given;  // what set_mac gave the adapter

  TapSystem sys() {
    TapSystem s;
    s.list = [this] { return entries; };
    s.to_create = [this](std::string_view) { return creatable; };
    s.open = [this](const TapAdapter& a) -> std::expected<TapHandle, TapError> {
      tried.push_back(a.guid);
      if (held.count(a.guid)) return std::unexpected(TapError{HELD_CODE});
      if (gone.count(a.guid)) return std::unexpected(TapError{2});  // ENOENT, ERROR_FILE_NOT_FOUND
      return static_cast<TapHandle>(100 + tried.size());
    };
    s.mac = [this](TapHandle) { return given.value_or(MacAddress{0, 0xff, 1, 2, 3, 4}); };
    s.set_mac = [this](TapHandle, const MacAddress& m) {
      given = m;
      return true;
    };
    s.media = [this](TapHandle h, bool on) {
      media.emplace_back(h, on);
      return true;
    };
    s.close = [this](TapHandle h) { closed.push_back(h); };
    return s;
  }
};

// Keeps the fake handles away from the real close in ~TapDevice.
void forget(TapDevicePtr& dev) {
  dev->handle = TAP_INVALID_HANDLE;
  dev.reset();
}

TEST(TapList, ComponentMatchAndMissingGuid) {
  std::vector<NetAdapterEntry> e = {
      win("{A}", "Ethernet", "PCI\\VEN_8086"),
      win("{B}", "TAP one", "TAP0901"),
      win("", "No id", "tap0901"),
      win("{C}", "", "root\\tap-tovmira"),
      win("{D}", "x", "wintun"),
  };
  EXPECT_EQ(tap_adapters_of(e), (std::vector<TapAdapter>{{"{B}", "TAP one"}, {"{C}", ""}}));
  NetAdapterEntry linux_tap{"zel0", "zel0", "tap", "zel0 TAP device", "tap"};
  NetAdapterEntry linux_tun{"tun0", "tun0", "tun", "tun0 TUN device", "tun"};
  EXPECT_EQ(tap_adapters_of({linux_tap, linux_tun}), (std::vector<TapAdapter>{{"zel0", "zel0"}}));
}

TEST(TapRank, Table) {
  struct Case {
    TapAdapter a;
    std::string stored, preferred;
    int rank;
  };
  const Case cases[] = {
      {{"{AbC}", "x"}, "{aBc}", "zel0", 0},
      {{"{AbC}", "x"}, "{aBc}x", "zel0", 2},
      {{"{A}", "ZEL0"}, "", "zel0", 1},
      {{"{A}", "My Tovmira adapter"}, "", "zel0", 1},
      {{"{A}", "Ethernet 3"}, "", "zel0", 2},
      {{"{A}", ""}, "", "zel0", 2},
      {{"{A}", ""}, "", "", 1},
      {{"{A}", "zel0"}, "", "", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(tap_candidate_rank(c.a, c.stored, c.preferred), c.rank) << c.a.name;
  std::vector<TapAdapter> list = {{"{1}", "a"}, {"{2}", "zel0"}, {"{3}", "b"}, {"{4}", "tovmira"}, {"{5}", "c"}};
  auto ranked = rank_tap_candidates(list, "{5}", "ZEL0");
  std::vector<std::string> order;
  for (const auto& a : ranked) order.push_back(a.guid);
  EXPECT_EQ(order, (std::vector<std::string>{"{5}", "{2}", "{4}", "{1}", "{3}"}));
}

TEST(TapOpen, StoredGuidFirstAndHeldAdapterPassedOver) {
  TempDataDir dir;
  dir.write("tap.guid", "{SECOND}\r\n");
  FakeTapSystem f;
  f.entries = {win("{FIRST}", "TAP a", "tap0901"), win("{SECOND}", "TAP b", "tap0901")};
  f.held = {"{SECOND}"};
  auto dev = open_tap_adapter_with(f.sys(), "zel0");
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(f.tried, (std::vector<std::string>{"{SECOND}", "{FIRST}"}));
  EXPECT_EQ((*dev)->guid, "{FIRST}");
  EXPECT_EQ((*dev)->name, "TAP a");
  EXPECT_EQ((*dev)->mac, (MacAddress{0, 0xff, 1, 2, 3, 4}));
  ASSERT_EQ(f.media.size(), 1u);
  EXPECT_TRUE(f.media[0].second);
  EXPECT_EQ(dir.read("tap.guid"), "{FIRST}");
  forget(*dev);
}

TEST(TapOpen, AskedMacIsGivenWhereTheSystemCan) {
  TempDataDir dir;
  const MacAddress want{0x02, 9, 8, 7, 6, 5};
  FakeTapSystem f;
  f.entries = {win("{A}", "TAP a", "tap0901")};
  auto dev = open_tap_adapter_with(f.sys(), "zel0", 1, want);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ((*dev)->mac, want);
  forget(*dev);
  // Without a way to set it (Windows), the adapter's own stays.
  FakeTapSystem keep;
  keep.entries = f.entries;
  TapSystem sys = keep.sys();
  sys.set_mac = nullptr;
  dev = open_tap_adapter_with(sys, "zel0", 1, want);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ((*dev)->mac, (MacAddress{0, 0xff, 1, 2, 3, 4}));
  forget(*dev);
}

TEST(TapOpen, PreferredNameBeforeOthersWithoutTapGuid) {
  TempDataDir dir;
  FakeTapSystem f;
  f.entries = {win("{1}", "other", "tap0901"), win("{2}", "Zel0", "tap0901"), win("{3}", "x", "tap0901")};
  auto dev = open_tap_adapter_with(f.sys(), "zel0");
  ASSERT_TRUE(dev);
  EXPECT_EQ((*dev)->guid, "{2}");
  forget(*dev);
}

TEST(TapOpen, ErrorsAndTheAdapterToCreate) {
  TempDataDir dir;
  FakeTapSystem f;
  auto none = open_tap_adapter_with(f.sys(), "zel0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no TAP-Windows adapter installed (reinstall Tovmira VPN Rera)");

  f.entries = {win("{1}", "a", "tap0901"), win("{2}", "b", "tap0901")};
  f.held = {"{1}", "{2}"};
  auto busy = open_tap_adapter_with(f.sys(), "zel0");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "all TAP adapters are in use");
  EXPECT_FALSE(std::filesystem::exists(dir.file("tap.guid")));

  f.creatable = TapAdapter{"zel0", "zel0"};
  f.tried.clear();
  auto made = open_tap_adapter_with(f.sys(), "zel0");
  ASSERT_TRUE(made);
  EXPECT_EQ(f.tried, (std::vector<std::string>{"zel0"}));  // preferred name ranks first
  EXPECT_EQ(dir.read("tap.guid"), "zel0");
  forget(*made);
}

TEST(TapOpen, TheAdapterOfAnotherDeviceHereIsNamed) {
  TempDataDir dir;
  const std::string hint = ": stop it first, or give this device an adapter of its own (tovmira set iface=<name>)";
  struct Case {
    std::vector<NetAdapterEntry> entries;
    std::string stored;  // tap.guid
    std::string error;
  } cases[] = {
      {{win("{1}", "other", "tap0901"), win("{2}", "zel0", "tap0901")}, "",
       "another tovmira runs a network here on zel0" + hint},
      {{win("{1}", "Tovmira 2", "tap0901")}, "", "another tovmira runs a network here on Tovmira 2" + hint},
      {{win("{1}", "", "tap0901"), win("{2}", "b", "tap0901")}, "{1}",
       "another tovmira runs a network here on {1}" + hint},
      {{win("{1}", "a", "tap0901"), win("{2}", "b", "tap0901")}, "", "all TAP adapters are in use"},
  };
  // The adapter it would take is not held, only missing: no other tovmira to name.
  FakeTapSystem f;
  f.entries = {win("{1}", "a", "tap0901"), win("{2}", "zel0", "tap0901")};
  f.held = {"{1}"};
  f.gone = {"{2}"};
  std::filesystem::remove(dir.file("tap.guid"));
  EXPECT_EQ(open_tap_adapter_with(f.sys(), "zel0").error(), "all TAP adapters are in use");
  for (auto& c : cases) {
    FakeTapSystem f;
    f.entries = c.entries;
    for (auto& e : c.entries) f.held.insert(e.guid);
    if (c.stored.empty())
      std::filesystem::remove(dir.file("tap.guid"));
    else
      dir.write("tap.guid", c.stored);
    auto r = open_tap_adapter_with(f.sys(), "zel0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// Queues are real frame-pair ends, since ~TapDevice closes them with the system's close: a
// closed queue shows as a read error on its peer.
TEST(TapOpen, QueuesUpToTheAskedCountUntilTheFirstRefusal) {
  struct Case {
    std::size_t asked;
    std::size_t opened, calls;
  };
  const Case cases[] = {{4, 2, 3}, {3, 2, 2}, {2, 1, 1}, {1, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    TempDataDir dir;
    FakeTapSystem f;
    f.entries = {win("{1}", "a", "tap0901")};
    std::vector<TapHandle> asked_of, peers;
    TapSystem sys = f.sys();
    sys.open_queue = [&](TapHandle device) -> std::expected<TapHandle, TapError> {
      asked_of.push_back(device);
      if (peers.size() == 2) return std::unexpected(TapError{95});
      auto pair = tap_frame_pair();
      if (!pair) return std::unexpected(pair.error());
      peers.push_back(pair->second);
      return pair->first;
    };
    auto dev = open_tap_adapter_with(sys, "zel0", c.asked);
    ASSERT_TRUE(dev) << dev.error();
    EXPECT_EQ((*dev)->queues.size(), c.opened) << c.asked;
    EXPECT_EQ(asked_of, std::vector<TapHandle>(c.calls, (*dev)->handle)) << c.asked;
    forget(*dev);
    for (TapHandle peer : peers) {
      auto ctx = new_tap_overlapped(peer);
      std::array<uint8_t, 64> buf;
      EXPECT_FALSE(tap_read(ctx, buf, std::chrono::milliseconds(100))) << c.asked;
    }
    for (TapHandle peer : peers) tap_close_handle(peer);
  }
}

TEST(OtherVpn, LabelTable) {
  std::vector<NetAdapterEntry> e = {
      win("{1}", "Ethernet", "pci\\ven", "Intel(R) Ethernet Connection"),
      win("{2}", "Bridge 1", "ms_bridgemp", "Microsoft Network Adapter Multiplexor BRIDGE"),
      win("{3}", "ZT", "zttap300", "ZeroTier Virtual Port"),
      win("{4}", "Home", "wireguard", "WireGuard Tunnel"),
      win("{5}", "w", "x", "wg0"),
      win("{6}", "z", "x", "zt7abc"),
      win("{7}", "t", "", "tun"),
      win("{8}", "t", "", "wg"),
      win("{9}", "t", "", "tapx1"),
      win("{10}", "Ham", "hamachi", "LogMeIn Hamachi Virtual Ethernet Adapter"),
      win("{11}", "R", "", "Radmin VPN Ethernet Adapter"),
      win("{12}", "O", "tap0901", "TAP-Windows Adapter V9 for OpenVPN Connect"),
      win("{13}", "W", "wintun", "Wintun Userspace Tunnel"),
      win("{14}", "T", "", "Tailscale Tunnel"),
      win("{15}", "N", "", "Nebula Overlay"),
      win("{16}", "u", "", "utun3 device"),
      win("{17}", "h", "", "ham7"),
      win("{18}", "o", "", "tap12 thing"),
      win("{19}", "ztx", "", "zt-1"),
      win("{OWN}", "own", "tap0901", "ZeroTier lookalike"),
      win("{20}", "ours", "tap-tovmira", "Tovmira TAP Bridge"),
      win("", "no id", "", "ZeroTier Virtual Port"),
  };
  EXPECT_EQ(other_vpn_entries(e, "{own}"), (std::vector<std::string>{
                                               "network bridge \"Bridge 1\" (Microsoft Network Adapter Multiplexor BRIDGE)",
                                               "ZeroTier adapter \"ZT\" (ZeroTier Virtual Port)",
                                               "WireGuard adapter \"Home\" (WireGuard Tunnel)",
                                               "WireGuard adapter \"w\" (wg0)",
                                               "ZeroTier adapter \"z\" (zt7abc)",
                                               "Hamachi adapter \"Ham\" (LogMeIn Hamachi Virtual Ethernet Adapter)",
                                               "Radmin VPN adapter \"R\" (Radmin VPN Ethernet Adapter)",
                                               "OpenVPN adapter \"O\" (TAP-Windows Adapter V9 for OpenVPN Connect)",
                                               "WireGuard/Wintun adapter \"W\" (Wintun Userspace Tunnel)",
                                               "Tailscale adapter \"T\" (Tailscale Tunnel)",
                                               "Nebula adapter \"N\" (Nebula Overlay)",
                                               "VPN (tun) adapter \"u\" (utun3 device)",
                                               "Hamachi adapter \"h\" (ham7)",
                                               "VPN (tap) adapter \"o\" (tap12 thing)",
                                           }));
  // Without an own GUID the own-looking adapter is listed too.
  EXPECT_EQ(other_vpn_entries({e[19]}, "").size(), 1u);
}

TEST(OtherVpn, LinuxKinds) {
  std::vector<NetAdapterEntry> e = {
      {"zel0", "zel0", "tap", "zel0 TAP device", "tap"},
      {"mytun", "mytun", "tun", "mytun TUN device", "tun"},
      {"tun3", "tun3", "tun", "tun3 TUN device", "tun"},
      {"tailscale0", "tailscale0", "tun", "tailscale0 TUN device", "tun"},
      {"ztabc12", "ztabc12", "tap", "ztabc12 TAP device", "tap"},
      {"br0", "br0", "bridge", "br0 Linux bridge", "bridge"},
      {"wgx", "wgx", "wireguard", "wgx WireGuard tunnel", "wireguard"},
      {"vx1", "vx1", "vxlan", "vx1 VXLAN overlay", "vxlan"},
      {"eth0", "eth0", "", "eth0 network interface", ""},
      {"veth1", "veth1", "veth", "veth1 veth", "veth"},
  };
  EXPECT_EQ(other_vpn_entries(e, "zel0"), (std::vector<std::string>{
                                              "VPN (tun) adapter \"mytun\" (mytun TUN device)",
                                              "VPN (tun) adapter \"tun3\" (tun3 TUN device)",
                                              "Tailscale adapter \"tailscale0\" (tailscale0 TUN device)",
                                              "ZeroTier adapter \"ztabc12\" (ztabc12 TAP device)",
                                              "network bridge \"br0\" (br0 Linux bridge)",
                                              "WireGuard adapter \"wgx\" (wgx WireGuard tunnel)",
                                              "VXLAN overlay adapter \"vx1\" (vx1 VXLAN overlay)",
                                          }));
}

}  // namespace
}  // namespace tovmira
