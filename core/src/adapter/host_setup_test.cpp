#include "adapter/host_setup.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_host.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"

namespace tovmira {
namespace {

using testing::FakeHost;
using testing::joined;
using testing::TempDataDir;

struct HostFixture : ::testing::Test {
  std::unique_ptr<HostCommandBuilder> netsh = make_netsh_commands();
  FakeHost host{*netsh};
  TempDataDir dir;
  std::optional<ScopedHostEnv> scoped;

  void SetUp() override {
    host.names["{G1}"] = "Ethernet 3";
    host.names["{BOB}"] = "Bob's TAP";
    host.names["{Q}"] = "a\u2018b\u2019c\u201Ad\u201Be\u201Cf";
    host.names["{PH}"] = "<<if:{G1}>>";
    scoped.emplace(host.env());
  }
  std::vector<std::string> run_texts() const {
    std::vector<std::string> out;
    for (const auto& c : host.runs) out.push_back(joined(c));
    return out;
  }
  std::string revert_file() const { return dir.read("revert.state"); }
  std::string last_log() const {
    auto h = log_history(1);
    return h.empty() ? std::string() : h.back();
  }
};

struct ExpandCase {
  std::string in;
  std::optional<std::string> out;
};

TEST_F(HostFixture, PlaceholderExpansion) {
  const ExpandCase cases[] = {
      {"<<if:{G1}>>", "Ethernet 3"},
      {"x=<<if:{G1}>>;", "x=Ethernet 3;"},
      {"<<if:{G1}>> and <<if:{BOB}>>", "Ethernet 3 and Bob's TAP"},
      {"'<<ifps:{BOB}>>'", "'Bob''s TAP'"},
      {"<<ifps:{Q}>>", "a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be\u201Cf"},
      {"<<if:{PH}>>", "<<if:{G1}>>"},  // a name is never expanded again
      {"<<ifx:{G1}>>", "<<ifx:{G1}>>"},
      {"<<if", "<<if"},
      {"<<<if:{G1}>>>", "<Ethernet 3>"},
      {"no placeholder", "no placeholder"},
      {"", ""},
      {"<<if:{G1}", std::nullopt},
      {"<<if:{G1}>> <<ifps:{BOB}", std::nullopt},
      {"<<if:{MISSING}>>", std::nullopt},
      {"<<ifps:>>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_interface_placeholders(c.in), c.out) << c.in;
}

TEST_F(HostFixture, BuildCommandExpandsEveryTextAndFailsAsAWhole) {
  std::vector<std::string> ok = {"<<if:{G1}>>", "a", "name=<<if:{BOB}>>"};
  EXPECT_EQ(build_command(ok), (Command{"Ethernet 3", "a", "name=Bob's TAP"}));
  std::vector<std::string> bad = {"netsh", "<<if:{G1}"};
  EXPECT_EQ(build_command(bad), std::nullopt);
  EXPECT_EQ(build_command({}), std::nullopt);
  EXPECT_FALSE(run_command_logged(bad));
  EXPECT_FALSE(run_command_quiet(bad));
  EXPECT_TRUE(host.runs.empty());
}

TEST_F(HostFixture, FailedCommandIsLoggedWithPlaceholderAndCutOutput) {
  host.answer("boom", 1, "  out text\n", "\n err text ");
  std::vector<std::string> cmd = {"netsh", "boom", "<<if:{G1}>>"};
  EXPECT_FALSE(run_command_logged(cmd));
  EXPECT_NE(last_log().find("cmd failed: netsh boom <<if:{G1}>> -> err textout text"), std::string::npos) << last_log();
  ASSERT_EQ(host.runs.size(), 1u);
  EXPECT_EQ(host.runs[0][2], "Ethernet 3");

  host.answer("long", 2, std::string(150, 'o'), std::string(150, 'e'));
  std::vector<std::string> longer = {"netsh", "long"};
  EXPECT_FALSE(run_command_logged(longer));
  std::string line = last_log();
  auto arrow = line.find(" -> ");
  ASSERT_NE(arrow, std::string::npos);
  EXPECT_EQ(line.substr(arrow + 4), std::string(150, 'e') + std::string(50, 'o'));
}

TEST(FailedOutputText, CutsCharactersNotBytesAndReplacesInvalidUtf8) {
  std::string e_acute;
  for (int i = 0; i < 300; ++i) e_acute += "\u00e9";
  std::string expect;
  for (int i = 0; i < 200; ++i) expect += "\u00e9";
  EXPECT_EQ(failed_output_text(e_acute, ""), expect);
  EXPECT_EQ(failed_output_text("a\xff", "b"), "a\uFFFDb");
  EXPECT_EQ(failed_output_text("", ""), "");
  EXPECT_EQ(failed_output_text(std::string(100, 'x'), std::string(100, 'y')).size(), 200u);
}

TEST_F(HostFixture, SuccessAndUnstartableRunsAreNotLogged) {
  auto before = log_history().size();
  std::vector<std::string> ok = {"netsh", "fine"};
  EXPECT_TRUE(run_command_logged(ok));
  FakeHost::Rule r;
  r.match = [](const Command& c) { return c[1] == "gone"; };
  r.cannot_start = true;
  host.rules.push_back(r);
  std::vector<std::string> gone = {"netsh", "gone"};
  EXPECT_FALSE(run_command_logged(gone));
  EXPECT_EQ(log_history().size(), before);
  EXPECT_TRUE(host.captured[0]);
  EXPECT_TRUE(run_command_quiet(ok));
  EXPECT_FALSE(host.captured.back());
}

TEST(MetricAnswer, OnlyDisabledWithAU32GivesAFixedMetric) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Disabled 25", "25"},
      {"  Disabled\t25\r\n", "25"},
      {"Disabled +25", "+25"},
      {"Disabled 4294967295", "4294967295"},
      {"Disabled 004294967295", "004294967295"},
      {"Disabled 4294967296", std::nullopt},
      {"Enabled 25", std::nullopt},
      {"disabled 25", std::nullopt},
      {"Disabled", std::nullopt},
      {"Disabled x", std::nullopt},
      {"Disabled -1", std::nullopt},
      {"Disabled ++1", std::nullopt},
      {"Disabled 25 7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(parsed_fixed_metric(answer), want) << answer;
}

TEST(PrefixMask, DottedFormOfEveryEdge) {
  EXPECT_EQ(prefix_to_mask_text(0), "0.0.0.0");
  EXPECT_EQ(prefix_to_mask_text(1), "128.0.0.0");
  EXPECT_EQ(prefix_to_mask_text(16), "255.255.0.0");
  EXPECT_EQ(prefix_to_mask_text(31), "255.255.255.254");
  EXPECT_EQ(prefix_to_mask_text(32), "255.255.255.255");
  EXPECT_EQ(prefix_to_mask_text(40), "255.255.255.255");
}

TEST_F(HostFixture, SetAddressCommandAndFailure) {
  ASSERT_TRUE(set_ipv4_address("{G1}", *parse_ipv4("10.77.1.2"), 16));
  EXPECT_EQ(run_texts(), (std::vector<std::string>{"netsh interface ipv4 set address Ethernet 3 static 10.77.1.2 255.255.0.0"}));
  EXPECT_EQ(host.runs[0][5], "Ethernet 3");  // one argument
  host.answer("set address", 1);
  auto r = set_ipv4_address("{G1}", *parse_ipv4("10.77.1.2"), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "netsh set address failed");
  EXPECT_TRUE(revert_file().empty());
}

TEST_F(HostFixture, ConfigureRunsTheWindowsStepsInOrder) {
  host.answer("Get-NetIPInterface", 0, "Disabled 25\r\n");
  configure_tap_interface("<<if:{BOB}>>", *parse_ipv4("10.77.0.0"), 16, 1400, true);
  const std::vector<std::string> want = {
      "netsh interface ipv4 set subinterface Bob's TAP mtu=1400 store=active",
      "powershell -NoProfile -NonInteractive -Command $i = Get-NetIPInterface -InterfaceAlias 'Bob''s TAP' "
      "-AddressFamily IPv4 -ErrorAction Stop; $i.AutomaticMetric.ToString() + ' ' + $i.InterfaceMetric",
      "powershell -NoProfile -NonInteractive -Command Set-NetIPInterface -InterfaceAlias 'Bob''s TAP' -AddressFamily "
      "IPv4 -InterfaceMetric 1",
      "powershell -NoProfile -NonInteractive -Command Set-NetConnectionProfile -InterfaceAlias 'Bob''s TAP' "
      "-NetworkCategory Private",
      "netsh advfirewall firewall delete rule name=Tovmira VPN Rera (LAN)",
      "netsh advfirewall firewall delete rule name=Tovmira VPN Rera (core)",
      "netsh advfirewall firewall add rule name=Tovmira VPN Rera (LAN) dir=in action=allow protocol=any "
      "remoteip=10.77.0.0/16 profile=any",
      "netsh advfirewall firewall add rule name=Tovmira VPN Rera (core) dir=in action=allow "
      "program=C:\\Program Files\\Tovmira\\tovmira.exe protocol=udp profile=any",
      "netsh interface ipv4 add route 255.255.255.255/32 Bob's TAP metric=1 store=active",
      "netsh interface ipv4 add route 224.0.0.0/4 Bob's TAP metric=1 store=active",
  };
  EXPECT_EQ(run_texts(), want);
  EXPECT_EQ(host.runs[0][5], "Bob's TAP");
  EXPECT_EQ(host.runs[6][5], "name=Tovmira VPN Rera (LAN)");
  EXPECT_EQ(revert_file(),
            "powershell\t-NoProfile\t-NonInteractive\t-Command\tSet-NetIPInterface -InterfaceAlias '<<ifps:{BOB}>>' "
            "-AddressFamily IPv4 -InterfaceMetric 25\n"
            "netsh\tadvfirewall\tfirewall\tdelete\trule\tname=Tovmira VPN Rera (LAN)\n"
            "netsh\tadvfirewall\tfirewall\tdelete\trule\tname=Tovmira VPN Rera (core)\n"
            "netsh\tinterface\tipv4\tdelete\troute\t255.255.255.255/32\t<<if:{BOB}>>\n"
            "netsh\tinterface\tipv4\tdelete\troute\t224.0.0.0/4\t<<if:{BOB}>>\n");
  bool logged = false;
  for (const auto& l : log_history()) logged |= l.ends_with("Bob's TAP: IPv4 metric 1 (was Disabled 25)");
  EXPECT_TRUE(logged);
}

TEST_F(HostFixture, MetricUndoAndLogFollowTheAnswer) {
  const std::pair<std::string, std::string> cases[] = {
      {"Disabled 25", "-InterfaceMetric 25"},
      {"Enabled 25", "-AutomaticMetric Enabled"},
      {"Disabled", "-AutomaticMetric Enabled"},
      {"Disabled x", "-AutomaticMetric Enabled"},
      {"", "-AutomaticMetric Enabled"},
  };
  for (const auto& [answer, undo] : cases) {
    host.rules.clear();
    std::filesystem::remove(dir.file("revert.state"));
    host.answer("Get-NetIPInterface", 0, answer);
    configure_tap_interface("<<if:{G1}>>", *parse_ipv4("10.77.0.0"), 16, 1400, false);
    auto first = revert_file().substr(0, revert_file().find('\n'));
    EXPECT_TRUE(first.ends_with(undo)) << answer << " -> " << first;
    bool logged = false;
    std::string want = strf("Ethernet 3: IPv4 metric 1 (was {})", answer.empty() ? "unknown" : answer);
    for (const auto& l : log_history(20)) logged |= l.ends_with(want);
    EXPECT_TRUE(logged) << want;
  }
}

TEST_F(HostFixture, FailedQueryAndFailedStepsRecordNothing) {
  host.answer("Get-NetIPInterface", 1, "Disabled 25");  // non-zero exit: answer ignored
  host.answer("-InterfaceMetric 1", 1);
  host.answer("add rule", 1);
  configure_tap_interface("<<if:{G1}>>", *parse_ipv4("10.77.0.0"), 16, 1400, false);
  EXPECT_EQ(revert_file(), "");
  bool logged = false;
  for (const auto& l : log_history(20)) logged |= l.ends_with("Ethernet 3: IPv4 metric 1 (was unknown)");
  EXPECT_TRUE(logged);
}

TEST_F(HostFixture, WithoutGamesBroadcastNoRouteRunsAndAtMostThreeLines) {
  configure_tap_interface("<<if:{G1}>>", *parse_ipv4("10.77.0.0"), 16, 1400, false);
  for (const auto& t : run_texts()) EXPECT_EQ(t.find("route"), std::string::npos) << t;
  auto lines = split(revert_file(), '\n');
  EXPECT_EQ(lines.size(), 4u);  // three lines and the empty text after the last LF
}

TEST_F(HostFixture, RouteAddFallsBackToSetRoute) {
  host.answer("add route 255.255.255.255/32", 1);
  host.answer("add route 224.0.0.0/4", 1);
  host.answer("set route 224.0.0.0/4", 1);
  configure_tap_interface("<<if:{G1}>>", *parse_ipv4("10.77.0.0"), 16, 1400, true);
  auto texts = run_texts();
  EXPECT_EQ(texts[texts.size() - 4], "netsh interface ipv4 add route 255.255.255.255/32 Ethernet 3 metric=1 store=active");
  EXPECT_EQ(texts[texts.size() - 3], "netsh interface ipv4 set route 255.255.255.255/32 Ethernet 3 metric=1 store=active");
  EXPECT_FALSE(host.captured[host.captured.size() - 4]);  // the add runs quietly
  auto file = revert_file();
  EXPECT_NE(file.find("netsh\tinterface\tipv4\tset\troute\t255.255.255.255/32\t<<if:{G1}>>\tmetric=256\tstore=active\n"),
            std::string::npos);
  EXPECT_EQ(file.find("224.0.0.0/4"), std::string::npos);
}

TEST_F(HostFixture, NoNameStillConfiguresWithEmptyName) {
  configure_tap_interface("<<if:{NONE}>>", *parse_ipv4("10.77.0.0"), 16, 1400, false);
  bool logged = false;
  for (const auto& l : log_history(20)) logged |= l.ends_with(" : IPv4 metric 1 (was unknown)");
  EXPECT_TRUE(logged);
  // Only the commands without a placeholder ran: firewall deletes and adds.
  for (const auto& t : run_texts()) EXPECT_NE(t.find("advfirewall"), std::string::npos) << t;
}

TEST_F(HostFixture, RevertRunsLastLineFirstAndDeletesTheFile) {
  dir.write("revert.state",
            "netsh\tadvfirewall\tfirewall\tdelete\trule\tname=Tovmira VPN Rera (LAN)\n"
            "\n"
            "netsh\tadvfirewall\tfirewall\tdelete\trule\tname=Tovmira VPN Rera (core)\r\n"
            "netsh\tinterface\tipv4\tdelete\troute\t224.0.0.0/4\t<<if:{G1}>>\n");
  host.answer("netsh", 1);
  EXPECT_EQ(revert_system_changes_counted(), 3u);
  EXPECT_EQ(run_texts(), (std::vector<std::string>{
                             "netsh interface ipv4 delete route 224.0.0.0/4 Ethernet 3",
                             "netsh advfirewall firewall delete rule name=Tovmira VPN Rera (core)",
                             "netsh advfirewall firewall delete rule name=Tovmira VPN Rera (LAN)",
                         }));
  EXPECT_FALSE(std::filesystem::exists(dir.file("revert.state")));
  host.runs.clear();
  EXPECT_EQ(revert_system_changes_counted(), 0u);  // no file: nothing runs
  EXPECT_TRUE(host.runs.empty());
}

TEST_F(HostFixture, RevertSkipsUnexpandableAndForeignLines) {
  dir.write("revert.state",
            "netsh\tinterface\tipv4\tdelete\troute\t224.0.0.0/4\t<<if:{GONE}>>\n"
            "cmd\t/c\tdel C:\\\n"
            "netsh\tadd\thelper\tevil.dll\n"
            "powershell\t-NoProfile\t-NonInteractive\t-Command\tRemove-Item C:\\ -Recurse\n"
            "powershell\t-NoProfile\t-NonInteractive\t-Command\tSet-NetIPInterface -InterfaceAlias "
            "'<<ifps:{G1}>>' -AddressFamily IPv4 -InterfaceMetric 7; calc\n"
            "powershell\t-NoProfile\t-NonInteractive\t-Command\tSet-NetIPInterface -InterfaceAlias "
            "'<<ifps:{G1}>>' -AddressFamily IPv4 -InterfaceMetric 7\n");
  revert_system_changes();
  EXPECT_EQ(run_texts(), (std::vector<std::string>{
                             "powershell -NoProfile -NonInteractive -Command Set-NetIPInterface -InterfaceAlias "
                             "'Ethernet 3' -AddressFamily IPv4 -InterfaceMetric 7",
                         }));
  EXPECT_FALSE(std::filesystem::exists(dir.file("revert.state")));
}

TEST_F(HostFixture, RecordRevertRefusesTextsThatWouldSplitLines) {
  std::vector<std::string> bad = {"netsh", "a\tb"};
  record_revert(bad);
  std::vector<std::string> bad2 = {"netsh", "a\nb"};
  record_revert(bad2);
  EXPECT_EQ(revert_file(), "");
  std::vector<std::string> good = {"netsh", "a b", "<<if:{G1}>>"};
  record_revert(good);
  EXPECT_EQ(revert_file(), "netsh\ta b\t<<if:{G1}>>\n");
}

struct UndoShape {
  Command cmd;
  bool recorded;
};

TEST(NetshUndoShapes, OnlyWhatSetUpRecords) {
  auto b = make_netsh_commands();
  const UndoShape cases[] = {
      {b->firewall_delete(FirewallRule::lan), true},
      {b->firewall_delete(FirewallRule::core), true},
      {b->route_add_undo("224.0.0.0/4", "<<if:{AB-12}>>"), true},
      {b->route_set_undo("255.255.255.255/32", "<<if:{AB-12}>>"), true},
      {b->metric_plan("<<if:{A}>>", "<<ifps:{A}>>", "Disabled 9").undo, true},
      {b->metric_plan("<<if:{A}>>", "<<ifps:{A}>>", "").undo, true},
      {b->route_add_undo("0.0.0.0/0", "<<if:{A}>>"), false},
      {b->route_add_undo("224.0.0.0/4", "Ethernet 3"), false},
      {b->metric_plan("<<if:{A}>>", "<<ifps:{A}' ; calc ; '>>", "").undo, false},
      {{"netsh", "advfirewall", "firewall", "delete", "rule", "name=other"}, false},
      {{"sc", "create", "x", "binPath=evil.exe"}, false},
      {{"cmd", "/c", "echo"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(b->is_recorded_undo(c.cmd), c.recorded) << joined(c.cmd);
}

TEST(IpNftCommands, TextsAndUndoShapes) {
  auto b = make_ip_nft_commands("/usr/sbin/ip", "/usr/sbin/nft");
  const std::string a = "<<if:zel0>>";
  auto ip = *parse_ipv4("10.77.1.2");
  EXPECT_EQ(joined(b->set_address(a, ip, 16)), "/usr/sbin/ip addr add 10.77.1.2/16 brd + dev <<if:zel0>>");
  EXPECT_EQ(joined(b->set_mtu(a, 1400)), "/usr/sbin/ip link set dev <<if:zel0>> mtu 1400");
  EXPECT_EQ(joined(b->route_add("224.0.0.0/4", a)), "/usr/sbin/ip route add 224.0.0.0/4 dev <<if:zel0>> metric 1");
  EXPECT_EQ(joined(b->route_add_undo("224.0.0.0/4", a)), "/usr/sbin/ip route del 224.0.0.0/4 dev <<if:zel0>> metric 1");
  EXPECT_TRUE(b->set_private_profile("<<ifps:zel0>>").empty());
  EXPECT_EQ(joined(b->firewall_delete(FirewallRule::lan)), "/usr/sbin/nft delete table inet tovmira_lan");
  EXPECT_NE(joined(b->firewall_add_lan(*parse_ipv4("10.77.0.0"), 16)).find("ip saddr 10.77.0.0/16 accept"),
            std::string::npos);

  auto plan = b->metric_plan(a, "", "7: zel0    inet 10.77.1.2/16 metric 5 brd 10.77.255.255 scope global zel0\\       valid_lft");
  EXPECT_EQ(joined(plan.set), "/usr/sbin/ip addr change 10.77.1.2/16 dev <<if:zel0>> metric 1");
  EXPECT_EQ(joined(plan.undo), "/usr/sbin/ip addr change 10.77.1.2/16 dev <<if:zel0>> metric 5");
  EXPECT_EQ(plan.was, "5");
  EXPECT_EQ(b->metric_plan(a, "", "7: zel0    inet 10.77.1.2/16 brd 10.77.255.255 scope global zel0").was, "0");
  EXPECT_TRUE(b->metric_plan(a, "", "").set.empty());
  EXPECT_TRUE(b->metric_plan(a, "", "inet 10.77.1.2/99").set.empty());

  const UndoShape cases[] = {
      {plan.undo, true},
      {b->route_add_undo("255.255.255.255/32", a), true},
      {b->route_set_undo("224.0.0.0/4", a), true},
      {b->firewall_delete(FirewallRule::core), true},
      {{"/sbin/nft", "delete", "table", "inet", "tovmira_lan"}, true},
      {{"/usr/sbin/nft", "delete", "table", "inet", "filter"}, false},
      {{"/usr/sbin/nft", "-f", "/tmp/x"}, false},
      {{"/usr/sbin/ip", "netns", "exec", "x", "sh"}, false},
      {{"ip", "route", "del", "224.0.0.0/4", "dev", a, "metric", "1"}, false},
      {{"/tmp/ip", "route", "del", "224.0.0.0/4", "dev", a, "metric", "1"}, false},
      {{"/usr/sbin/ip", "route", "del", "224.0.0.0/4", "dev", "eth0", "metric", "1"}, false},
      {{"/bin/sh", "-c", "id"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(b->is_recorded_undo(c.cmd), c.recorded) << joined(c.cmd);
}

}  // namespace
}  // namespace tovmira
