#include "foundations/net.hpp"

#include <gtest/gtest.h>

namespace tovmira {

TEST(SplitHostPort, Table) {
  struct Case {
    const char* in;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"host.example", "host.example", 3478},
      {" host.example:19302 ", "host.example", 19302},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {"host:99999", "host:99999", 3478},
      {"host:", "host:", 3478},
      {"host:x1", "host:x1", 3478},
      {"host:+80", "host", 80},
      {"[2001:db8::1]", "[2001:db8::1]", 3478},
      {"2001:db8::1", "2001:db8:", 1},
      {"[[h]]:1", "h", 1},
      {"host:0", "host", 0},
      {":53", "", 53},
      {"", "", 3478},
  };
  for (const auto& c : cases) {
    auto [host, port] = split_host_port(c.in, 3478);
    EXPECT_EQ(host, c.host) << c.in;
    EXPECT_EQ(port, c.port) << c.in;
  }
}

TEST(ResolveIpv4, LiteralsNeedNoLookup) {
  EXPECT_FALSE(resolve_ipv4("", 1));
  EXPECT_FALSE(resolve_ipv4("   ", 1));
  EXPECT_FALSE(resolve_ipv4(":80", 1));
  EXPECT_EQ(resolve_ipv4("127.0.0.1:5", 1), (Endpoint{Ipv4{0x7F000001}, 5}));
  EXPECT_EQ(resolve_ipv4("10.1.2.3", 3478), (Endpoint{Ipv4{0x0A010203}, 3478}));
  EXPECT_FALSE(resolve_ipv4("[2001:db8::1]:443", 1));
  EXPECT_FALSE(resolve_ipv4("[::1]", 1));
}

TEST(ResolveIpv4, LocalName) {
  // "localhost" is answered by the hosts file, never by a name server.
  auto ep = resolve_ipv4("localhost:7", 1);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ip.value >> 24, 127u);
  EXPECT_EQ(ep->port, 7);
}

TEST(Ipv4, ParseAndPrint) {
  EXPECT_EQ(parse_ipv4("10.77.0.1"), Ipv4{0x0A4D0001});
  EXPECT_EQ(to_string(Ipv4{0xC0A80101}), "192.168.1.1");
  EXPECT_EQ(to_string(Endpoint{Ipv4{0x7F000001}, 47820}), "127.0.0.1:47820");
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.-4", "1..3.4", "a.b.c.d", "1.2.3.4 "})
    EXPECT_FALSE(parse_ipv4(bad)) << bad;
  EXPECT_EQ(parse_endpoint("1.2.3.4:5"), (Endpoint{Ipv4{0x01020304}, 5}));
  EXPECT_FALSE(parse_endpoint("1.2.3.4"));
  EXPECT_FALSE(parse_endpoint("1.2.3.4:+5"));
  EXPECT_FALSE(parse_endpoint("1.2.3.4:70000"));
}

TEST(Ipv4, Classes) {
  struct Case {
    const char* ip;
    bool is_private;
    bool is_public;
  };
  const Case cases[] = {
      {"10.0.0.1", true, false},     {"127.0.0.1", true, false},   {"169.254.3.4", true, false},
      {"172.16.0.1", true, false},   {"172.31.255.255", true, false}, {"172.32.0.1", false, true},
      {"192.168.0.1", true, false},  {"192.169.0.1", false, true},  {"0.0.0.0", false, false},
      {"100.64.0.1", false, false},  {"100.127.255.255", false, false}, {"100.128.0.1", false, true},
      {"8.8.8.8", false, true},
  };
  for (const auto& c : cases) {
    Ipv4 ip = *parse_ipv4(c.ip);
    EXPECT_EQ(is_private_ipv4(ip), c.is_private) << c.ip;
    EXPECT_EQ(is_public_ipv4(ip), c.is_public) << c.ip;
  }
}

TEST(Ipv4, WhatAServerMayGiveAsOurs) {
  struct Case {
    const char* ours;
    const char* server;
    bool taken;
  };
  const Case cases[] = {
      {"198.51.100.7:4500", "203.0.113.1", true},     {"198.51.100.7:4500", "192.168.77.254", true},
      {"192.168.77.5:4500", "192.168.77.254", true},  {"10.0.0.5:4500", "100.64.0.1", true},
      {"100.64.3.4:4500", "10.1.1.1", true},          {"192.168.77.5:4500", "203.0.113.1", false},
      {"100.64.3.4:4500", "203.0.113.1", false},      {"169.254.1.1:4500", "203.0.113.1", false},
      {"198.51.100.7:0", "203.0.113.1", false},       {"192.168.77.5:0", "192.168.77.254", false},
      {"127.0.0.1:4500", "192.168.77.254", false},    {"127.0.0.1:4500", "127.0.0.1", false},
      {"0.0.0.0:4500", "192.168.77.254", false},      {"224.0.0.251:4500", "192.168.77.254", false},
      {"239.255.255.250:4500", "10.0.0.1", false},    {"255.255.255.255:4500", "192.168.77.254", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer_may_be_ours(*parse_endpoint(c.ours), *parse_ipv4(c.server)), c.taken) << c.ours << " from " << c.server;
}

TEST(Ipv4, PrefixMask) {
  EXPECT_EQ(prefix_mask(0), 0u);
  EXPECT_EQ(prefix_mask(1), 0x80000000u);
  EXPECT_EQ(prefix_mask(16), 0xFFFF0000u);
  EXPECT_EQ(prefix_mask(31), 0xFFFFFFFEu);
  EXPECT_EQ(prefix_mask(32), 0xFFFFFFFFu);
  EXPECT_EQ(prefix_mask(40), 0xFFFFFFFFu);
}

}  // namespace tovmira
