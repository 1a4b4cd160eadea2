// Drives the adapter and host set-up code from the network-namespace tests.
//   tovmira_tap_probe open IFACE                     open, print "opened GUID MAC", hold until stdin closes
//   tovmira_tap_probe arp IFACE ADDR/PREFIX MAC      open, set the address, answer the first ARP request
//                                                    with MAC, hold until stdin closes
//   tovmira_tap_probe configure IFACE ADDR/PREFIX NET/PREFIX MTU BROADCAST(0|1)
//                                                    revert, open, address, set-up; hold until stdin closes
//   tovmira_tap_probe wait IFACE                     open, print "timeout MS" for one idle read, then
//                                                    "waiting" and read until an error: "read-error TEXT"
//   tovmira_tap_probe others [OWN]                   print the other-VPN lines
// Every step prints one line on standard output; a failure prints "error: TEXT" and exits 1.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "adapter/host_setup.hpp"
#include "adapter/tap_adapter.hpp"
#include "foundations/encoding.hpp"
#include "foundations/net.hpp"
#include "foundations/text.hpp"

using namespace tovmira;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int fail(const std::string& text) {
  say("error: " + text);
  return 1;
}

void hold() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

bool parse_net(std::string_view text, Ipv4& ip, unsigned& prefix) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto a = parse_ipv4(text.substr(0, slash));
  if (!a) return false;
  ip = *a;
  prefix = static_cast<unsigned>(std::stoul(std::string(text.substr(slash + 1))));
  return prefix <= 32;
}

std::optional<MacAddress> parse_mac(std::string_view text) {
  std::string hex;
  for (char c : text)
    if (c != ':') hex.push_back(c);
  auto bytes = hex_decode(hex);
  if (!bytes || bytes->size() != 6) return std::nullopt;
  MacAddress m;
  std::memcpy(m.data(), bytes->data(), 6);
  return m;
}

std::string ip_at(const uint8_t* p) { return strf("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

int cmd_arp(const TapDevicePtr& dev, const MacAddress& reply_mac) {
  TapOverlapped rd = new_tap_overlapped(dev->handle);
  std::array<uint8_t, 65536> buf{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = tap_read(rd, std::span(buf).subspan(17, TAP_READ_MAX), TAP_WAIT);
    if (!n) return fail("tap read: " + n.error().text());
    if (*n == 0) continue;
    const uint8_t* f = buf.data() + 17;
    if (*n < 42 || f[12] != 0x08 || f[13] != 0x06 || f[20] != 0 || f[21] != 1) continue;
    say(strf("arp-request who-has {} tell {}", ip_at(f + 38), ip_at(f + 28)));
    std::array<uint8_t, 42> r{};
    std::memcpy(r.data(), f + 6, 6);  // to the asker
    std::memcpy(r.data() + 6, reply_mac.data(), 6);
    r[12] = 0x08, r[13] = 0x06;
    std::memcpy(r.data() + 14, f + 14, 6);  // htype, ptype, hlen, plen
    r[20] = 0, r[21] = 2;
    std::memcpy(r.data() + 22, reply_mac.data(), 6);
    std::memcpy(r.data() + 28, f + 38, 4);
    std::memcpy(r.data() + 32, f + 22, 6);
    std::memcpy(r.data() + 38, f + 28, 4);
    TapOverlapped wr = new_tap_overlapped(dev->handle);
    auto w = tap_write(wr, dev->handle, r);
    if (!w) return fail("tap write: " + w.error().text());
    say("arp-reply-sent");
    hold();
    return 0;
  }
  return fail("no ARP request");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return fail("usage");
  if (a[0] == "others") {
    for (const auto& line : find_other_vpn_adapters(a.size() > 1 ? a[1] : "")) say("other: " + line);
    say("done");
    return 0;
  }
  if (a.size() < 2) return fail("usage");
  if (a[0] == "configure") (void)revert_system_changes();
  auto dev = open_tap_adapter(a[1]);
  if (!dev) return fail(dev.error());
  say(strf("opened {} {}", (*dev)->guid, hex_encode((*dev)->mac)));
  if (a[0] == "open") {
    hold();
    return 0;
  }
  if (a[0] == "wait") {
    TapOverlapped rd = new_tap_overlapped((*dev)->handle);
    std::array<uint8_t, 2048> buf{};
    auto t0 = std::chrono::steady_clock::now();
    auto n = tap_read(rd, buf, TAP_WAIT);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (!n) return fail("tap read: " + n.error().text());
    say(strf("timeout {} {}", *n, static_cast<long long>(ms)));
    say("waiting");
    for (int i = 0; i < 100; ++i) {
      auto r = tap_read(rd, buf, TAP_WAIT);
      if (!r) {
        say("read-error " + r.error().text());
        return 0;
      }
    }
    return fail("no read error");
  }
  Ipv4 ip;
  unsigned prefix;
  if (a.size() < 4 || !parse_net(a[2], ip, prefix)) return fail("usage");
  if (auto r = set_ipv4_address((*dev)->guid, ip, prefix); !r) return fail(r.error());
  say("address-set");
  if (a[0] == "arp") {
    auto mac = parse_mac(a[3]);
    if (!mac) return fail("bad MAC");
    return cmd_arp(*dev, *mac);
  }
  if (a[0] == "configure" && a.size() >= 6) {
    Ipv4 net;
    unsigned net_prefix;
    if (!parse_net(a[3], net, net_prefix)) return fail("usage");
    for (const auto& line : find_other_vpn_adapters((*dev)->guid)) say("other: " + line);
    configure_tap_interface(interface_placeholder((*dev)->guid), net, net_prefix,
                            static_cast<uint32_t>(std::stoul(a[4])), a[5] == "1");
    say("configured");
    hold();
    return 0;
  }
  return fail("usage");
}
