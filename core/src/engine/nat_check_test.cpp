#include "engine/nat_check.hpp"

#include <gtest/gtest.h>

#include "foundations/text.hpp"
#include "platform/files.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/datadir.hpp"

namespace tovmira {
namespace {

Endpoint ep(std::string_view s) { return *parse_endpoint(s); }

std::vector<NatProbeResult> on_ip(std::string_view ip, std::vector<int> ports) {
  std::vector<NatProbeResult> out;
  for (int p : ports) {
    if (p < 0)
      out.push_back({"s", std::nullopt});
    else
      out.push_back({"s", ep(strf("{}:{}", ip, p))});
  }
  return out;
}

const std::string SYM = "endpoint-dependent (symmetric) mapping: a different public port per destination (";
const std::string SYM_TAIL = "; plain hole punching cannot work from this side, only towards a peer with an open port";

std::string sym(std::string list, std::string detail) { return SYM + list + ") \xE2\x80\x94 " + detail + SYM_TAIL; }

TEST(NatCheck, StepsAndVerdicts) {
  const std::optional<Ipv4> local = parse_ipv4("192.168.1.2");
  struct Case {
    std::vector<int> ports;
    std::optional<int32_t> step;
    std::string verdict;
  } cases[] = {
      {{40000, 40002, 40004}, 2,
       sym("9.9.9.9:40000, 9.9.9.9:40002, 9.9.9.9:40004", "sequential, step +2 (predictable)")},
      {{40010, 40009, 40008}, -1,
       sym("9.9.9.9:40010, 9.9.9.9:40009, 9.9.9.9:40008", "sequential, step -1 (predictable)")},
      {{3000, 3001, 1001}, 1,
       sym("9.9.9.9:3000, 9.9.9.9:3001, 9.9.9.9:1001",
           "sequential, step +1, wrapping around a small port pool (predictable)")},
      {{40103, 40100, 40101}, 1,
       sym("9.9.9.9:40103, 9.9.9.9:40100, 9.9.9.9:40101",
           "sequential, step +1, wrapping around a small port pool (predictable)")},
      {{9000, 9001, 4001}, std::nullopt,
       sym("9.9.9.9:9000, 9.9.9.9:9001, 9.9.9.9:4001", "unpredictable ports")},
      {{5000, 5001, 5005}, 1,
       sym("9.9.9.9:5000, 9.9.9.9:5001, 9.9.9.9:5005",
           "close ports in one direction, treated as sequential, step +1 (predictable)")},
      {{7000, 7003}, 3, sym("9.9.9.9:7000, 9.9.9.9:7003", "close ports, maybe sequential (one more server would tell)")},
      {{7000, -1, 7003}, 3, sym("9.9.9.9:7000, 9.9.9.9:7003", "close ports, maybe sequential (one more server would tell)")},
      {{1000, 1020, 1040}, std::nullopt, sym("9.9.9.9:1000, 9.9.9.9:1020, 9.9.9.9:1040", "unpredictable ports")},
      {{1000, 1016, 1032}, 16, sym("9.9.9.9:1000, 9.9.9.9:1016, 9.9.9.9:1032", "sequential, step +16 (predictable)")},
      {{1000, 1001, 1000}, std::nullopt,
       sym("9.9.9.9:1000, 9.9.9.9:1001, 9.9.9.9:1000", "close ports, maybe sequential (one more server would tell)")},
      {{1000, 1000, 1003}, 1,
       sym("9.9.9.9:1000, 9.9.9.9:1000, 9.9.9.9:1003",
           "close ports in one direction, treated as sequential, step +1 (predictable)")},
      {{4500, 4500, 4500}, std::nullopt,
       "endpoint-independent mapping: the same public address 9.9.9.9:4500 for every destination (the local port is "
       "kept); hole punching can work from this side"},
      {{50000, 50000}, std::nullopt,
       "endpoint-independent mapping: the same public address 9.9.9.9:50000 for every destination (the local port is "
       "changed); hole punching can work from this side"},
      {{4500, -1, -1}, std::nullopt,
       "only 1 of 3 STUN servers answered; cannot classify (add servers to nat_check)"},
      {{-1, -1, -1}, std::nullopt,
       "only 0 of 3 STUN servers answered; cannot classify (add servers to nat_check)"},
  };
  for (const auto& c : cases) {
    auto r = on_ip("9.9.9.9", c.ports);
    EXPECT_EQ(detect_one_direction_step(r), c.step) << c.verdict;
    EXPECT_EQ(describe_nat(local, 4500, r, r.size()), c.verdict);
  }
}

TEST(NatCheck, PoolAndNoNat) {
  std::vector<NatProbeResult> pool = {{"a", ep("198.51.100.1:4500")}, {"b", ep("198.51.100.101:4500")}};
  EXPECT_EQ(describe_nat(std::nullopt, 4500, pool, 2),
            "different public IPs per destination (198.51.100.1:4500, 198.51.100.101:4500): NAT with an address pool; "
            "direct connections are unlikely, the relay will carry traffic");
  EXPECT_EQ(detect_one_direction_step(pool), std::nullopt);
  EXPECT_EQ(same_public_ip(pool), std::make_pair(false, parse_ipv4("198.51.100.1")));
  auto direct = on_ip("198.51.100.7", {4500, 4500});
  EXPECT_EQ(describe_nat(parse_ipv4("198.51.100.7"), 4500, direct, 2),
            "no NAT: this device has the public address 198.51.100.7");
  EXPECT_EQ(same_public_ip(on_ip("1.1.1.1", {-1, -1})), std::make_pair(false, std::optional<Ipv4>{}));
  EXPECT_EQ(same_public_ip(on_ip("1.1.1.1", {-1, 5})), std::make_pair(true, parse_ipv4("1.1.1.1")));
}

TEST(NatCheck, WrappingTable) {
  struct Case {
    std::vector<int32_t> deltas;
    std::optional<int32_t> step;
  } cases[] = {
      {{1, -2000}, 1},   {{-2000, 1}, 1},   {{-1, 3}, -1},      {{1, -3}, 1},        {{1, -5000}, std::nullopt},
      {{1, -4095}, 1},   {{1, -4096}, std::nullopt},            {{1, 2000}, std::nullopt},  // same sign
      {{2, -100}, std::nullopt},            {{1, -1, -100}, std::nullopt},         {{-100}, std::nullopt},
      {{1, -100, -100}, std::nullopt},      {{0, -100}, std::nullopt},             {{1, 1, -50}, 1},
  };
  for (const auto& c : cases) {
    std::string label;
    for (int32_t d : c.deltas) label += signed_text(d) + " ";
    EXPECT_EQ(detect_wrapping_step(c.deltas), c.step) << label;
  }
}

TEST(NatCheck, ServerList) {
  using V = std::vector<NatCheckServer>;
  auto s = [](std::string name, std::string addr) { return NatCheckServer{name, ep(addr)}; };
  EXPECT_EQ(parse_nat_check_servers("10.0.0.1:3478", "OFF"), V{});
  EXPECT_EQ(parse_nat_check_servers("10.0.0.1:3478", " off "), V{});
  EXPECT_EQ(parse_nat_check_servers(" 10.0.0.1 ", "10.0.0.2:19302, ,10.0.0.3"),
            (V{s("10.0.0.1", "10.0.0.1:3478"), s("10.0.0.2:19302", "10.0.0.2:19302"), s("10.0.0.3", "10.0.0.3:3478")}));
  // One address counts once whatever its ports; unresolvable ones are skipped; three at most.
  EXPECT_EQ(parse_nat_check_servers("", "10.0.0.1:1,10.0.0.1:2,[::1]:3478,10.0.0.2,10.0.0.3,10.0.0.4"),
            (V{s("10.0.0.1:1", "10.0.0.1:1"), s("10.0.0.2", "10.0.0.2:3478"), s("10.0.0.3", "10.0.0.3:3478")}));
  EXPECT_EQ(parse_nat_check_servers("10.0.0.1", ""), (V{s("10.0.0.1", "10.0.0.1:3478")}));
}

TEST(NatCheck, StateFile) {
  struct Case {
    std::string text;
    std::optional<int32_t> step;
  } cases[] = {
      {"198.51.100.1 3\n", 3},   {"  198.51.100.1 -3  \r\n", -3}, {"198.51.100.1 +3", 3},  {"198.51.100.1 16", 16},
      {"198.51.100.1 -16", -16}, {"198.51.100.1 17", std::nullopt}, {"198.51.100.1 0", std::nullopt},
      {"198.51.100.1", std::nullopt},  {"198.51.100.1 3x", std::nullopt}, {"198.51.100 3", std::nullopt},
      {"198.51.100.1  3", std::nullopt}, {"198.51.100.1 +", std::nullopt}, {"", std::nullopt},
      {"198.51.100.1 99999999999", std::nullopt}, {"junk", std::nullopt},
  };
  for (const auto& c : cases) {
    auto st = parse_nat_state(c.text);
    EXPECT_EQ(st ? std::optional<int32_t>(st->step) : std::nullopt, c.step) << c.text;
    if (st) {
      EXPECT_EQ(st->public_ip, *parse_ipv4("198.51.100.1"));
    }
  }
  EXPECT_EQ(format_nat_state(*parse_ipv4("1.2.3.4"), -3), "1.2.3.4 -3\n");
  EXPECT_EQ(format_nat_state(*parse_ipv4("1.2.3.4"), 0), "1.2.3.4 0\n");
}

TEST(NatCheck, StateFileInTheDataFolder) {
  testing::TempDataDir dir;
  EXPECT_FALSE(read_nat_state());
  write_nat_state(*parse_ipv4("1.2.3.4"), 2);
  EXPECT_EQ(*read_file(data_file("nat.state")), "1.2.3.4 2\n");
  ASSERT_TRUE(read_nat_state());
  EXPECT_EQ(read_nat_state()->step, 2);
  write_nat_state(*parse_ipv4("1.2.3.4"), 0);
  EXPECT_FALSE(read_nat_state());
}

TEST(NatCheck, SignedText) {
  EXPECT_EQ(signed_text(2), "+2");
  EXPECT_EQ(signed_text(-1), "-1");
  EXPECT_EQ(signed_text(0), "+0");
}

}  // namespace
}  // namespace tovmira
