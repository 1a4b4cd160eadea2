#include "engine/peers_listing.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

std::shared_ptr<Peer> make_peer(uint32_t id, const std::string& name) {
  PeerInfo info;
  info.name = name;
  info.version = "0.1.30";
  info.os = "windows/x86_64";
  DeviceId dev{static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id)};
  return std::make_shared<Peer>(id, dev, SessionId{}, Key32{}, info, 0, 0);
}

struct LineCase {
  uint64_t now, last_rx;
  std::optional<Endpoint> direct;
  uint64_t last_direct;
  bool lan;
  const char* state;
  uint32_t rtt;
};

TEST(PeersListing, StateTable) {
  Endpoint d{Ipv4{0x01020304}, 5};
  const LineCase cases[] = {
      {100'000, 70'001, d, 94'001, false, "direct", 42},   // heard 29,999 ms ago, direct 5,999 ms ago
      {100'000, 70'001, d, 94'001, true, "lan", 42},
      {100'000, 70'000, d, 99'000, false, "connecting", 0},  // 30,000 ms: connecting, RTT 0
      {100'000, 99'000, d, 94'000, true, "relay", 42},      // direct 6,000 ms old, even on the LAN
      {100'000, 99'000, std::nullopt, 99'000, false, "relay", 42},
      {100, 200, d, 300, false, "direct", 42},  // stamps ahead of the listing's now count as 0 ms
      {0, 0, std::nullopt, 0, false, "relay", 42},
  };
  for (const auto& c : cases) {
    auto p = make_peer(1, "alpha");
    p->last_rx_ms = c.last_rx;
    p->link.direct = c.direct;
    p->link.last_direct_ms = c.last_direct;
    p->link.lan = c.lan;
    p->rtt_ms = 42;
    p->rx_bytes = 1000;
    p->tx_bytes = 2000;
    EXPECT_EQ(format_peer_line(*p, c.now),
              "alpha\t\t" + std::to_string(c.rtt) + "\t" + c.state + "\t0.1.30\t1000\t2000\twindows/x86_64\t")
        << c.now << " " << c.last_rx;
  }
}

TEST(PeersListing, AllFields) {
  auto p = make_peer(1, "alpha");
  p->info.virtual_ip = Ipv4{0x0A4D0102};
  p->info.voice_port = 64738;
  p->last_rx_ms = 1;
  EXPECT_EQ(format_peer_line(*p, 2), "alpha\t10.77.1.2\t0\trelay\t0.1.30\t0\t0\twindows/x86_64\t64738");
}

TEST(PeersListing, SortedAndJoined) {
  PeerTable t;
  EXPECT_EQ(peers_listing_at(t, 0), "");
  t.peers[1] = make_peer(1, "beta");
  t.peers[2] = make_peer(2, "alpha");
  t.peers[3] = make_peer(3, "Zed");
  std::string out = peers_listing_at(t, 100'000);
  EXPECT_EQ(out,
            "Zed\t\t0\tconnecting\t0.1.30\t0\t0\twindows/x86_64\t\n"
            "alpha\t\t0\tconnecting\t0.1.30\t0\t0\twindows/x86_64\t\n"
            "beta\t\t0\tconnecting\t0.1.30\t0\t0\twindows/x86_64\t");
}

}  // namespace
}  // namespace tovmira
