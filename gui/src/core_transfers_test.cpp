#include "core_transfers.hpp"

#include <gtest/gtest.h>

namespace tovmira {
namespace {

ChildOutcome exited(uint32_t code, std::string out = {}, std::string err = {}) {
  ChildOutcome o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

TEST(CoreRunResult, Table) {
  struct Case {
    std::expected<ChildOutcome, std::string> run;
    TrayResult want;
  };
  ChildOutcome killed;
  killed.signal = 9;
  const Case cases[] = {
      {std::unexpected(std::string("cannot start /x: No such file or directory")),
       std::unexpected(std::string("cannot start /x: No such file or directory"))},
      {exited(1223, "ignored", "ignored"), std::unexpected(std::string("authorization was cancelled"))},
      {exited(0, "a=1\n\xff\n", "warning"), std::string("a=1\n\xEF\xBF\xBD\n")},
      {exited(0, "  spaced \n"), std::string("  spaced \n")},
      {exited(2, "", "  tovmira: needs administrator rights\n"),
       std::unexpected(std::string("tovmira: needs administrator rights"))},
      {exited(2, "", " \n\t"), std::unexpected(std::string("tovmira exited with exit code: 2"))},
      {exited(3), std::unexpected(std::string("tovmira exited with exit code: 3"))},
      {exited(0xC0000005u), std::unexpected(std::string("tovmira exited with exit code: 0xc0000005"))},
      {killed, std::unexpected(std::string("tovmira was ended by signal 9"))},
  };
  for (const auto& c : cases) EXPECT_EQ(core_run_result(c.run), c.want);
}

TEST(JoinArgToImportText, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"connect zel1:abc", "zel1:abc\n"},
      {"save zel2:abc cGFzcw==", "zel2:abc\npassword=cGFzcw==\n"},
      {"save    zel2:abc \t  cGFzcw==   extra", "zel2:abc\npassword=cGFzcw==\n"},
      {"connect\u00A0R8WTJC5NB3VX", "R8WTJC5NB3VX\n"},
      {"connect", "\n"},
      {"", "\n"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(join_arg_to_import_text(arg), want) << arg;
}

TEST(ElevatedArgv, CarriesTheDataFolderThroughEnv) {
  CoreCommand cmd{"/opt/t o/tovmira", std::nullopt};
  EXPECT_EQ(elevated_argv(cmd, "/usr/bin/pkexec", {"config-import", "/run/a b.ini", "--start"}),
            (std::vector<std::string>{"/usr/bin/pkexec", "/opt/t o/tovmira", "config-import", "/run/a b.ini", "--start"}));
  cmd.data_dir = "/var/x'y";
  EXPECT_EQ(elevated_argv(cmd, "/usr/bin/pkexec", {"boot", "on"}),
            (std::vector<std::string>{"/usr/bin/pkexec", "/usr/bin/env", "TOVMIRA_DIR=/var/x'y", "/bin/sh", "-c",
                                      "exec \"$0\" \"$@\"", "/opt/t o/tovmira", "boot", "on"}));
}

}  // namespace
}  // namespace tovmira
