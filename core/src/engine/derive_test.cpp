#include "engine/derive.hpp"

#include <gtest/gtest.h>

#include "foundations/encoding.hpp"

namespace tovmira {
namespace {

constexpr DeviceId DEV{1, 2, 3, 4, 5, 6, 7, 8};

TEST(Derive, NetworkKeyGolden) {
  EXPECT_EQ(hex_encode(derive_network_key("s3cret", "/games/")),
            "4352f6f3d3eb49e936c98151f9c436fc6fd102d2a22e0167b60bea504da3b447");
  EXPECT_NE(derive_network_key("s3cret", "/games/"), derive_network_key("s3cret", "games"));
  EXPECT_NE(derive_network_key("a", "bc"), derive_network_key("ab", "c"));
}

TEST(Derive, BaseTopicTrimsButHashesTheTopicAsSet) {
  auto base = derive_base_topic("/games/", "s3cret");
  ASSERT_TRUE(base);
  EXPECT_EQ(*base, "games/02db73e2d1bf9061f21a4e65");
  EXPECT_EQ(derive_topic_id("/games/", "s3cret"), "02db73e2d1bf9061f21a4e65");
  EXPECT_NE(derive_topic_id("games", "s3cret"), derive_topic_id("/games/", "s3cret"));
  EXPECT_NE(derive_topic_id("games", "other"), derive_topic_id("games", "s3cret"));
  auto nested = derive_base_topic("//lan/room//", "x");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(nested->starts_with("lan/room/"));
  EXPECT_EQ(nested->size(), std::string("lan/room/").size() + 24);
}

TEST(Derive, BaseTopicRefused) {
  for (const char* bad : {"/", "", "///", "a//b", "a+b", "a#", "#", "+/x"}) {
    auto r = derive_base_topic(bad, "s");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("invalid topic '") + bad +
                             "': use letters, digits, - _ . and / (no + or #, no empty level) (example "
                             "topic=tovmiravpnmesh)");
  }
}

TEST(Derive, PacketKeyAndIds) {
  SessionId sid{};
  for (int i = 0; i < 16; ++i) sid[static_cast<std::size_t>(i)] = static_cast<uint8_t>(16 + i);
  EXPECT_EQ(hex_encode(derive_packet_key(derive_network_key("s3cret", "/games/"), DEV, sid)),
            "d7bebd28bc625fda08f5d858627bf12d52e9dd325fb4d8481d5722a079118c17");
  EXPECT_EQ(peer_id_of(DEV), 0x01020304u);
  EXPECT_EQ(peer_id_of(DeviceId{0xff, 0xfe, 0, 1, 9, 9, 9, 9}), 0xfffe0001u);
  EXPECT_EQ(peer_id_hex(0x00a0000f), "00a0000f");
  EXPECT_EQ(presence_topic("games/abc", DEV), "games/abc/p/0102030405060708");
  EXPECT_EQ(subscription_filter("games/abc"), "games/abc/p/+");
  EXPECT_EQ(mqtt_client_id(DEV, std::array<uint8_t, 8>{0xa0, 1, 2, 3, 4, 5, 6, 0xff}),
            "zel-0102030405060708-a0010203040506ff");
  EXPECT_TRUE(device_id_less(DeviceId{0, 0xff}, DeviceId{1, 0}));
  EXPECT_FALSE(device_id_less(DEV, DEV));
}

TEST(Derive, VirtualIpGolden) {
  Ipv4 net{0x0A4D0000};  // 10.77.0.0
  EXPECT_EQ(to_string(derive_virtual_ip(net, 16, DEV, 0)), "10.77.16.225");
  EXPECT_EQ(to_string(derive_virtual_ip(net, 16, DEV, 1)), "10.77.244.61");
  EXPECT_EQ(to_string(derive_virtual_ip(net, 16, DEV, 2)), "10.77.81.23");
}

TEST(Derive, AdapterMacIsStableLocalUnicastAndPerDevice) {
  const MacAddress mac = derive_adapter_mac(DEV);
  EXPECT_EQ(mac, derive_adapter_mac(DEV));
  EXPECT_EQ(mac[0] & 0x03, 0x02);  // locally administered, not multicast
  EXPECT_NE(mac, derive_adapter_mac(DeviceId{1, 2, 3, 4, 5, 6, 7, 9}));
  int set_bits = 0;
  for (int i = 0; i < 200; ++i) {
    auto m = derive_adapter_mac(DeviceId{uint8_t(i), uint8_t(i >> 8), 7});
    EXPECT_EQ(m[0] & 0x03, 0x02);
    set_bits += m[5] & 1;
  }
  EXPECT_GT(set_bits, 50);  // the low bytes do vary
}

TEST(Derive, VirtualIpIsAlwaysAHostAddress) {
  Ipv4 net{0x0A4D0000};
  bool saw1 = false, saw2 = false;
  for (uint32_t attempt = 0; attempt < 64; ++attempt) {
    uint32_t v = derive_virtual_ip(net, 30, DEV, attempt).value;
    EXPECT_TRUE(v == net.value + 1 || v == net.value + 2);
    saw1 |= v == net.value + 1;
    saw2 |= v == net.value + 2;
  }
  EXPECT_TRUE(saw1 && saw2);
  for (unsigned prefix = 8; prefix <= 30; ++prefix) {
    uint32_t mask = prefix_mask(prefix);
    Ipv4 network{0xC0A80000u & mask};
    for (uint32_t attempt = 0; attempt < 200; ++attempt) {
      DeviceId d = DEV;
      d[7] = static_cast<uint8_t>(attempt);
      uint32_t v = derive_virtual_ip(network, prefix, d, attempt).value;
      EXPECT_EQ(v & mask, network.value) << prefix;
      EXPECT_NE(v, network.value) << prefix;
      EXPECT_NE(v, network.value | ~mask) << prefix;
    }
  }
}

}  // namespace
}  // namespace tovmira
