#include "service/cli.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "fakes/cli_capture.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {
using Outcome = testing::CliOutcome;
using testing::run_cli;

std::string golden_usage() {
  std::ifstream in(std::filesystem::path(TOVMIRA_SOURCE_DIR) / "tests" / "golden" / "usage.txt", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(Cli, UsageTextMatchesGolden) {
  const std::string golden = golden_usage();
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(usage_text(), golden);
}

TEST(Cli, NoWordOrHelpPrintsUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"--help"}, {"-h"}}) {
    Outcome r = run_cli(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usage_text());
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UnknownWordsAndMissingArguments) {
  testing::TempDataDir dir;
  ASSERT_EQ(run_cli({"set", "secret=kept"}).code, 0);
  const std::string before = dir.read("config.ini");
  const std::string usage = usage_text();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"status"}, "unknown command 'status'\n" + usage},
      {{"foo", "bar"}, "unknown command 'foo'\n" + usage},
      {{""}, "unknown command ''\n" + usage},
      {{"VERSION"}, "unknown command 'VERSION'\n" + usage},
      {{"Run"}, "unknown command 'Run'\n" + usage},
      {{"set"}, "usage:\n  tovmira set key=value ...       change saved settings\n"},
      {{"join"}, "usage:\n  tovmira join <code>             save the network from an invite code\n"},
  };
  for (const auto& [args, err] : cases) {
    Outcome r = run_cli(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.err, err) << args[0];
  }
  EXPECT_EQ(dir.read("config.ini"), before);  // `set` alone rewrites nothing
}

TEST(Cli, UsageNamesEveryWordAndFlag) {
  const std::string usage = usage_text();
  for (const char* word : {"run", "daemon", "service", "set", "show", "invite [--lock|--short]", "join", "gen-secret",
                           "nat-check", "tap-check", "doctor", "boot", "config-export", "config-import",
                           "revert", "service-install|service-uninstall", "version"})
    EXPECT_TRUE(usage.find(strf("\n  tovmira {} ", word)) != std::string::npos ||
                usage.find(strf("\n  tovmira {}\n", word)) != std::string::npos)
        << word;
}

TEST(Cli, HelpPrintsTheUsageLineAndDoesNothing) {
  testing::TempDataDir dir;
  std::filesystem::remove(dir.path());
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"daemon", "--help"},
       "  tovmira daemon                  background service used by the tray (needs admin/root)\n"},
      {{"service", "-h"},
       "  tovmira service                 the daemon as the system's service manager starts it (needs admin/root)\n"},
      {{"set", "mtu=1300", "--help"}, "  tovmira set key=value ...       change saved settings\n"},
      {{"run", "--secret", "x", "-h"},
       "  tovmira run [--key value ...]   connect in the foreground (Ctrl+C disconnects and reverts)\n"},
      {{"service-uninstall", "--help"}, "  tovmira service-install|service-uninstall\n"},
      {{"-V", "--help"}, "  tovmira version\n"},
      {{"boot", "-h"}, "  tovmira boot on|off             connect automatically at boot (enables the service; admin)\n"},
      {{"invite", "--help"},
       "  tovmira invite [--lock|--short] print an invite code (--lock: with a password; --short: 10 min, one use)\n"},
      {{"tap-check", "--help"}, "  tovmira tap-check               exit 0 when a TAP adapter is installed, else 1\n"},
  };
  for (const auto& [args, line] : cases) {
    Outcome r = run_cli(args);
    EXPECT_EQ(r.code, 0) << args[0];
    EXPECT_EQ(r.out, "usage:\n" + line);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path()));  // nothing made, nothing started
}

TEST(Cli, RevertSaysWhatItUndid) {
  testing::TempDataDir dir;
  Outcome r = run_cli({"revert"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "nothing to revert\n");
}

TEST(Cli, NatCheckNamesWhatItLooksUpAndWhatDidNotResolve) {
  // An IPv6 literal has no IPv4 address: it fails without asking any DNS server.
  Outcome r = run_cli({"nat-check", "[fe80::1]:3478,127.0.0.1:3478"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "looking up [fe80::1]:3478, 127.0.0.1:3478\ncannot resolve fe80::1\n"
            "need STUN servers on at least two different IPs (stun + nat_check)\n");
  EXPECT_EQ(r.out, "");
}

TEST(Cli, VersionWords) {
  for (const char* word : {"version", "--version", "-V"}) {
    Outcome r = run_cli({word});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Tovmira VPN Rera 0.1.30\n") << word;
  }
}

TEST(Cli, GenSecret) {
  Outcome a = run_cli({"gen-secret"});
  Outcome b = run_cli({"gen-secret"});
  EXPECT_EQ(a.code, 0);
  ASSERT_EQ(a.out.size(), 25u);
  EXPECT_EQ(a.out.back(), '\n');
  std::string secret = a.out.substr(0, 24);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(base64_decode(secret)->size(), 18u);
  EXPECT_NE(a.out, b.out);
}

TEST(Cli, PreCheckWords) {
  EXPECT_EQ(pre_check_of("set"), PreCheck::administrator);
  EXPECT_EQ(pre_check_of("join"), PreCheck::administrator);
  EXPECT_EQ(pre_check_of("boot"), PreCheck::administrator);
  EXPECT_EQ(pre_check_of("config-import"), PreCheck::administrator);
  EXPECT_EQ(pre_check_of("show"), PreCheck::readable_settings);
  EXPECT_EQ(pre_check_of("invite"), PreCheck::readable_settings);
  EXPECT_EQ(pre_check_of("config-export"), PreCheck::readable_settings);
  for (const char* word : {"run", "daemon", "doctor", "gen-secret", "version", "help"})
    EXPECT_EQ(pre_check_of(word), PreCheck::none) << word;
}

TEST(Cli, PreCheckCreatesTheDataFolder) {
  testing::TempDataDir dir;
  std::filesystem::remove(dir.path());
  Outcome r = run_cli({"show"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

}  // namespace tovmira
