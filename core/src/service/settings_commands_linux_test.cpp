// The settings commands as separate processes: standard input, file modes and links, several
// writers at once, and the service start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/child_output.hpp"
#include "fakes/file_mode.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/config.hpp"
#include "foundations/encoding.hpp"
#include "foundations/invite.hpp"
#include "foundations/text.hpp"

namespace tovmira {
namespace {

using Outcome = testing::ChildOutcome;
using testing::read_to_end;

// The program with `input` on standard input and TOVMIRA_DIR set to `dir`; `wrap` runs in
// front of it (a shell line that ends in "exec \"$@\"").
Outcome run_tovmira(const std::vector<std::string>& args, const std::string& dir, const std::string& input = "",
                const std::string& wrap = "") {
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    setenv("TOVMIRA_DIR", dir.c_str(), 1);
    std::vector<std::string> all;
    if (!wrap.empty()) all = {"/bin/sh", "-c", wrap, "sh"};
    all.push_back(TOVMIRA_BINARY);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(121);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::thread feed([fd = in[1], input] {
    (void)!write(fd, input.data(), input.size());
    close(fd);
  });
  Outcome r;
  std::thread read_err([&] { r.err = read_to_end(err[0]); });
  r.out = read_to_end(out[0]);
  read_err.join();
  feed.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(out[0]);
  close(err[0]);
  return r;
}

TEST(SettingsCommandsLinux, LockedInviteReadsThePasswordFromStandardInput) {
  testing::TempDataDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(run_tovmira({"set", "secret=very-secret-value", "stun_pass=turn-secret"}, d).code, 0);
  Outcome r = run_tovmira({"invite", "--lock"}, d, "pass word \r\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "password for this invite: ");
  ASSERT_TRUE(r.out.starts_with("zel2:") && r.out.ends_with("\n")) << r.out;
  for (const std::string& o : {r.out, r.err}) {
    EXPECT_EQ(o.find("very-secret-value"), std::string::npos);
    EXPECT_EQ(o.find("pass word"), std::string::npos);
  }
  const std::string code = r.out.substr(0, r.out.size() - 1);
  r = run_tovmira({"invite", "--lock"}, d, "\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "password for this invite: empty password\n");
  EXPECT_EQ(r.out, "");

  testing::TempDataDir other;
  const std::string o = other.path().string();
  r = run_tovmira({"join", code}, o, "wrong\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "invite password: wrong password (or the code was changed)\n");
  r = run_tovmira({"join", code}, o, "pass word \n");  // the spaces are part of the password
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "saved; run `tovmira run` or start from the tray\n");
  EXPECT_EQ(r.err, "invite password: ");
  r = run_tovmira({"show"}, o);
  EXPECT_NE(r.out.find("secret=********\n"), std::string::npos);
  EXPECT_NE(r.out.find("stun_pass=********\n"), std::string::npos);
  EXPECT_EQ(r.out.find("very-secret-value"), std::string::npos);
  r = run_tovmira({"config-import", "-"}, o, "mtu=1300\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(run_tovmira({"show"}, o).out.find("\nmtu=1300\n"), std::string::npos);
}

TEST(SettingsCommandsLinux, ImportRefusesWhatIsNotARegularFile) {
  testing::TempDataDir dir;
  const std::string fifo = path_to_utf8(dir.file("fifo"));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct {
    std::string source;
    std::string err;
  } cases[] = {
      {fifo, fifo + ": not a regular file\n"},  // no writer: must not wait for one
      {"/dev/zero", "/dev/zero: not a regular file\n"},
  };
  for (auto& c : cases) {
    Outcome r = run_tovmira({"config-import", c.source}, path_to_utf8(dir.path()));
    EXPECT_EQ(r.code, 1) << c.source;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(dir.read("config.ini"), "");
}

TEST(SettingsCommandsLinux, ExportNeverThroughALinkAndOwnerOnly) {
  testing::TempDataDir dir;
  const std::string d = dir.path().string();
  ASSERT_EQ(run_tovmira({"set", "secret=s"}, d).code, 0);
  Outcome r = run_tovmira({"config-export", d + "/new.txt"}, d);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testing::mode_of(dir.file("new.txt")), 0600u);
  EXPECT_NE(dir.read("new.txt").find("secret=s\n"), std::string::npos);

  // A planted link to a file the user could then read: refused, the target untouched.
  dir.write("target.txt", "keep");
  chmod(dir.file("target.txt").c_str(), 0644);
  ASSERT_EQ(symlink(dir.file("target.txt").c_str(), dir.file("link.txt").c_str()), 0);
  r = run_tovmira({"config-export", d + "/link.txt"}, d);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, d + "/link.txt is a link; not written\n");
  EXPECT_EQ(dir.read("target.txt"), "keep");
  // A second name of another file: refused.
  ASSERT_EQ(link(dir.file("target.txt").c_str(), dir.file("hard.txt").c_str()), 0);
  r = run_tovmira({"config-export", d + "/hard.txt"}, d);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, d + "/hard.txt is not a plain file with one link; not written\n");
  EXPECT_EQ(dir.read("target.txt"), "keep");
  // A file the tray made first: made owner-only and replaced.
  dir.write("made.txt", std::string(5000, '#'));
  chmod(dir.file("made.txt").c_str(), 0644);
  r = run_tovmira({"config-export", d + "/made.txt"}, d);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testing::mode_of(dir.file("made.txt")), 0600u);
  EXPECT_TRUE(dir.read("made.txt").starts_with("secret=s\n"));
  EXPECT_EQ(dir.read("made.txt"), dir.read("new.txt"));
}

TEST(SettingsCommandsLinux, ConcurrentWritersLoseNothing) {
  testing::TempDataDir dir;
  const std::string d = dir.path().string();
  Config source;
  source["secret"] = "joined";
  const std::string code = make_invite_code(source);
  const char* keys[] = {"mqtt_user", "stun_user", "pair_mqtt_user", "voice_port"};
  constexpr int EACH = 25;
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const char* key : keys)
    writers.emplace_back([&, key] {
      for (int i = 1; i <= EACH; ++i)
        if (run_tovmira({"set", strf("{}={}", key, i)}, d).code != 0) ++failures;
    });
  writers.emplace_back([&] {
    if (run_tovmira({"join", code}, d).code != 0) ++failures;
  });
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  Config cfg = load_config();
  for (const char* key : keys) EXPECT_EQ(config_get(cfg, key), std::to_string(EACH)) << key;
  EXPECT_EQ(config_get(cfg, "secret"), "joined");
}

TEST(SettingsCommandsLinux, ImportStartsTheService) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  testing::TempDataDir dir;
  const std::string d = dir.path().string();
  dir.write("in.txt", "mtu=1300\n");
  // A stand-in systemctl in a mount namespace of the run's own: the program finds it where
  // the real one lives, and the arguments it got are kept.
  for (auto [rc, want] : {std::pair{0, 0}, std::pair{1, 3}}) {
    dir.write("systemctl", strf("#!/bin/sh\necho \"$@\" >> {}/systemctl.args\nexit {}\n", d, rc));
    chmod(dir.file("systemctl").c_str(), 0755);
    const std::string wrap = strf(
        "exec /usr/bin/unshare -m /bin/sh -c 'mount --bind {}/systemctl /usr/bin/systemctl && mount --bind "
        "{}/systemctl /bin/systemctl && exec \"$@\"' sh \"$@\"",
        d, d);
    Outcome r = run_tovmira({"config-import", d + "/in.txt", "--start"}, d, "", wrap);
    ASSERT_EQ(r.code, want) << r.err;
    if (want == 3) {
      EXPECT_NE(r.err.find("settings saved, but the service did not start: "), std::string::npos) << r.err;
    }
    EXPECT_NE(run_tovmira({"show"}, d).out.find("\nmtu=1300\n"), std::string::npos);
  }
  EXPECT_EQ(dir.read("systemctl.args"), "restart tovmira.service\nrestart tovmira.service\n");
}

}  // namespace
}  // namespace tovmira
