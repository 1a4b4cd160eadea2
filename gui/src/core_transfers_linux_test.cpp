// Runs of the real core (and of small stand-ins) through a stub pkexec on PATH.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core_runs.hpp"
#include "core_transfers.hpp"
#include "foundations/encoding.hpp"
#include "platform/env.hpp"

namespace tovmira {
namespace {

namespace fs = std::filesystem;

std::string b64(std::string_view s) {
  return base64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, false);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

class CoreRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovmira-runs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    for (const char* name : KEPT_ENV) old_env_.emplace_back(name, get_env(name));
    set_env("PATH", (root_ / "bin").string() + ":" + get_env("PATH").value_or("/usr/bin:/bin"));
    set_env("XDG_RUNTIME_DIR", (root_ / "runtime").string());
    set_env("TOVMIRA_DIR", (root_ / "data").string());
    cmd_.core = TOVMIRA_CORE;
    cmd_.data_dir = (root_ / "data").string();
  }
  // Every variable a test changes goes back as it was: a temporary folder left pointing at
  // /proc or a removed folder would make the later tests of this process fail or hang.
  void TearDown() override {
    for (const auto& [name, value] : old_env_) {
      if (value) set_env(name, *value);
      else unset_env(name);
    }
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    fs::remove_all(root_);
  }
  // grant: records what it was given and how the settings file looked, runs the rest and
  // records the file again afterwards.
  void stub_pkexec(bool grant) {
    const std::string log = (root_ / "pkexec.log").string();
    std::string body =
        "for a in \"$@\"; do case \"$a\" in *.ini) f=\"$a\"; esac; done\n"
        "echo \"args $*\" >> " + log + "\n"
        "[ -n \"$f\" ] && stat -c 'dir %a %u' \"$(dirname \"$f\")\" >> " + log + " && stat -c 'file %a %u %i' \"$f\" >> " + log + "\n";
    body += grant ? "\"$@\"; rc=$?\n[ -n \"$f\" ] && stat -c 'after %a %u %i' \"$f\" >> " + log + "\nexit $rc\n"
                  : "exit 126\n";
    write_script(root_ / "bin/pkexec", body);
  }
  std::string log() { return slurp(root_ / "pkexec.log"); }
  // The last word of the last log line that starts with `tag` (the inode of a stat line).
  std::string last_field(const std::string& tag) {
    const std::string l = log();
    std::string found = "?";
    for (std::size_t at = 0; at < l.size();) {
      std::size_t end = l.find('\n', at);
      if (end == std::string::npos) end = l.size();
      std::string_view line(l.data() + at, end - at);
      if (line.starts_with(tag)) found = std::string(line.substr(line.rfind(' ') + 1));
      at = end + 1;
    }
    return found;
  }
  bool runtime_empty() { return fs::is_empty(root_ / "runtime"); }

  static constexpr const char* KEPT_ENV[] = {"PATH", "TMPDIR", "XDG_RUNTIME_DIR", "TOVMIRA_DIR"};
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> old_env_;
  CoreCommand cmd_;
};

TEST_F(CoreRuns, TemporaryFileIsPrivateWhileTheRunLastsAndGoneAfter) {
  stub_pkexec(false);
  auto r = import_config_elevated(cmd_, "secret=abc\n", true);
  EXPECT_EQ(r, std::unexpected(std::string("authorization was cancelled")));
  const std::string l = log();
  const std::string uid = std::to_string(::geteuid());
  EXPECT_NE(l.find("dir 700 " + uid), std::string::npos) << l;
  EXPECT_NE(l.find("file 600 " + uid), std::string::npos) << l;
  EXPECT_NE(l.find("/usr/bin/env TOVMIRA_DIR=" + (root_ / "data").string() + " /bin/sh -c exec \"$0\" \"$@\" " +
                   TOVMIRA_CORE + " config-import "),
            std::string::npos)
      << l;
  EXPECT_NE(l.find(".ini --start"), std::string::npos) << l;
  EXPECT_TRUE(runtime_empty());
}

TEST_F(CoreRuns, AFailedWriteIsTheErrorAndNoPromptAppears) {
  stub_pkexec(true);
  fs::permissions(root_ / "runtime", fs::perms::owner_read | fs::perms::owner_exec);
  set_env("TMPDIR", (root_ / "runtime").string());
  if (::geteuid() == 0) {
    // root writes anywhere: a full device stands for the failure instead
    set_env("XDG_RUNTIME_DIR", "/nonexistent");
    set_env("TMPDIR", "/proc");
  }
  auto r = import_config_elevated(cmd_, "secret=abc\n", false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(root_ / "pkexec.log"));
}

TEST_F(CoreRuns, ExitCodesOfTheElevation) {
  // Only 126 is a dismissed prompt; 127 is pkexec's own failure, told in its own words.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 126\n", "authorization was cancelled"},
      {"echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127\n",
       "Error executing command as another user: No authentication agent found."},
      {"exit 127\n", "pkexec exited with exit code: 127"},
  };
  for (const auto& [script, want] : cases) {
    write_script(root_ / "bin/pkexec", script);
    EXPECT_EQ(boot_by_core(cmd_, true), std::unexpected(want)) << script;
    EXPECT_EQ(start_service_by_elevation(cmd_, "tovmira"), std::unexpected(want)) << script;
  }
  write_script(root_ / "bin/pkexec", "exit 3\n");
  EXPECT_EQ(import_config_elevated(cmd_, "a=1\n", true),
            std::unexpected(std::string("settings saved, but the service did not start")));
  write_script(root_ / "bin/pkexec", "echo out; exit 0\n");
  EXPECT_EQ(boot_by_core(cmd_, false), std::string("OK"));
  write_script(root_ / "bin/pkexec", "kill -TERM $$\n");
  EXPECT_EQ(boot_by_core(cmd_, false), std::unexpected(std::string("tovmira was ended by signal 15")));
  EXPECT_TRUE(runtime_empty());
}

TEST_F(CoreRuns, ACorePathWithAnEqualsSignIsRunAsTheCore) {
  stub_pkexec(true);
  fs::create_directories(root_ / "a=b");
  write_script(root_ / "a=b/core", "printf '%s|' \"$TOVMIRA_DIR\" \"$@\" > " + (root_ / "args").string() + "\n");
  cmd_.core = (root_ / "a=b/core").string();
  EXPECT_EQ(boot_by_core(cmd_, true), std::string("OK"));
  EXPECT_EQ(slurp(root_ / "args"), (root_ / "data").string() + "|boot|on|");
}

TEST_F(CoreRuns, ACoreNotBesideTheTrayIsNeverTakenFromPath) {
  write_script(root_ / "bin/tovmira", "exit 0\n");  // first on PATH, writable by the user
  EXPECT_EQ(core_command_for("/opt/x/tovmira").core, "/opt/x/tovmira");
  const std::string core = core_command_for("tovmira").core;
  EXPECT_NE(core, (root_ / "bin/tovmira").string());
  EXPECT_TRUE(core == "/usr/local/sbin/tovmira" || core == "/usr/local/bin/tovmira" || core == "/usr/sbin/tovmira" ||
              core == "/usr/bin/tovmira")
      << core;
}

TEST_F(CoreRuns, TheServiceStartsThroughTheSystemsSystemctl) {
  write_script(root_ / "bin/systemctl", "exit 0\n");
  write_script(root_ / "bin/pkexec", "echo \"args $*\" >> " + (root_ / "pkexec.log").string() + "\n");
  EXPECT_EQ(start_service_by_elevation(cmd_, "tovmira"), std::string("OK"));
  EXPECT_EQ(log(), "args /usr/bin/systemctl start tovmira\n");
  write_script(root_ / "bin/pkexec", "exit 1\n");
  EXPECT_EQ(start_service_by_elevation(cmd_, "tovmira"), std::unexpected(std::string("pkexec failed")));
}

TEST_F(CoreRuns, ExportWritesIntoTheTraysOwnFile) {
  stub_pkexec(true);
  // a stand-in core that writes in place, as config-export does
  write_script(root_ / "core", "[ \"$1\" = config-export ] || exit 9\n[ -n \"$2\" ] || { echo 'needs administrator rights' >&2; exit 2; }\nprintf 'secret=s\\nname=n\\n' > \"$2\"\n");
  cmd_.core = (root_ / "core").string();
  EXPECT_EQ(export_by_core(cmd_), std::string("secret=s\nname=n\n"));
  EXPECT_EQ(last_field("file "), last_field("after ")) << log();
  EXPECT_TRUE(runtime_empty());
}

TEST_F(CoreRuns, ExportRefusesAReplacedFileAndCleansUp) {
  stub_pkexec(true);
  write_script(root_ / "core", "[ -n \"$2\" ] || exit 2\nrm \"$2\"; ln -s /etc/hostname \"$2\"\n");
  cmd_.core = (root_ / "core").string();
  auto r = export_by_core(cmd_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(runtime_empty());
}

TEST_F(CoreRuns, InviteLockGetsThePasswordOnStandardInput) {
  write_script(root_ / "core", "echo \"$*\" > " + (root_ / "args").string() + "\ncat > " + (root_ / "stdin").string() +
                                   "\necho '  zel2:code  '\n");
  cmd_.core = (root_ / "core").string();
  EXPECT_EQ(invite_by_core(cmd_, "lock " + b64("pw d")), std::string("zel2:code"));
  EXPECT_EQ(slurp(root_ / "args"), "invite --lock\n");
  EXPECT_EQ(slurp(root_ / "stdin"), "pw d\n");
  EXPECT_EQ(invite_by_core(cmd_, ""), std::string("zel2:code"));
  EXPECT_EQ(slurp(root_ / "args"), "invite\n");
  EXPECT_EQ(slurp(root_ / "stdin"), "");
  // neither a broken encoding nor a second line may turn into an unlocked or shorter lock
  EXPECT_FALSE(invite_by_core(cmd_, "lock !!!"));
  fs::remove(root_ / "args");
  EXPECT_FALSE(invite_by_core(cmd_, "lock " + b64("pw\nmore")));
  EXPECT_FALSE(fs::exists(root_ / "args"));
}

TEST_F(CoreRuns, RealCoreGenSecret) {
  auto r = gen_secret_by_core(cmd_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(r->size(), 16u);
  EXPECT_EQ(r->find_first_of(" \n"), std::string::npos);
}

TEST_F(CoreRuns, RealCoreImportExportRoundTrip) {
  stub_pkexec(true);
  auto in = import_config_elevated(cmd_, "topic=roundtrip\nname=Ann Lee\n", false);
  ASSERT_TRUE(in) << in.error();
  auto out = export_config_elevated(cmd_);
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find("topic=roundtrip\n"), std::string::npos) << *out;
  // the elevated export replaced the tray's own file by a new one, still the tray's user's
  EXPECT_NE(last_field("file "), last_field("after ")) << log();
  EXPECT_NE(log().find("after 600 " + std::to_string(::geteuid()) + " "), std::string::npos) << log();
  const std::string l = log();
  EXPECT_NE(l.find(" " + std::to_string(::geteuid()) + " ", l.rfind("after ")), std::string::npos) << l;
  EXPECT_TRUE(runtime_empty());
}

TEST_F(CoreRuns, RealCoreInviteLockedAndOpen) {
  stub_pkexec(true);
  ASSERT_TRUE(import_config_elevated(cmd_, "secret=abcdefabcdef1234\ntopic=/t/\nmqtt=127.0.0.1:1883\n", false));
  auto locked = invite_by_core(cmd_, "lock " + b64("pass word"));
  ASSERT_TRUE(locked) << locked.error();
  EXPECT_TRUE(locked->starts_with("zel2:")) << *locked;
  auto open = invite_by_core(cmd_, "");
  ASSERT_TRUE(open) << open.error();
  EXPECT_TRUE(open->starts_with("zel1:")) << *open;
}

TEST_F(CoreRuns, RealCoreStartFailureIsExitThree) {
  stub_pkexec(true);
  write_script(root_ / "bin/systemctl", "exit 1\n");
  auto r = import_config_elevated(cmd_, "topic=x\n", true);
  EXPECT_EQ(r, std::unexpected(std::string("settings saved, but the service did not start")));
}

TrayResult no_service(std::string_view, std::string_view) { return std::unexpected(std::string(SERVICE_NOT_RUNNING)); }

TEST_F(CoreRuns, WorkersFallBackToTheCoreWithoutTheService) {
  stub_pkexec(false);
  auto secret = perform_request(TrayRequest{req::gensecret, "gensecret", "", 1}, &no_service);
  ASSERT_TRUE(secret.result) << secret.result.error();
  EXPECT_GE(secret.result->size(), 16u);
  for (uint8_t code : {req::autoconnect, req::setcfg, req::setcfg_start, req::join_save, req::join_connect}) {
    auto r = perform_request(TrayRequest{code, "x", "YQ==", 2}, &no_service);
    EXPECT_EQ(r.result, std::unexpected(std::string("authorization was cancelled"))) << int(code);
  }
  EXPECT_NE(log().find(" boot off"), std::string::npos) << log();
  EXPECT_TRUE(runtime_empty());
}

}  // namespace
}  // namespace tovmira
