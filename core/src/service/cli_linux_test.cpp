// Runs the built program as a user would: exit codes, output, and the administrator check.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/child_output.hpp"
#include "fakes/temp_data_dir.hpp"

namespace tovmira {

namespace {
using Outcome = testing::ChildOutcome;
using testing::read_to_end;

// The build tree may sit below a folder other users cannot enter (a clone made in a mktemp
// folder is 0700), so runs as another user use a copy in a folder everyone can reach.
class SharedBinaryCopy {
 public:
  SharedBinaryCopy() {
    char dir[] = "/tmp/tovmira-cli-bin-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    chmod(dir, 0755);
    path_ = dir_ + "/tovmira";
    std::ifstream in(TOVMIRA_BINARY, std::ios::binary);
    std::ofstream out(path_, std::ios::binary);
    out << in.rdbuf();
    out.close();
    chmod(path_.c_str(), 0755);
  }
  ~SharedBinaryCopy() {
    if (!path_.empty()) unlink(path_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

const std::string& shared_binary() {
  static SharedBinaryCopy copy;
  return copy.path();
}

// env_dir: TOVMIRA_DIR for the child (none: unset). as_uid: drop to that user first.
Outcome run_binary(std::vector<std::string> args, const std::string* env_dir, uid_t as_uid = 0) {
  char out_name[] = "/tmp/tovmira-cli-out-XXXXXX";
  char err_name[] = "/tmp/tovmira-cli-err-XXXXXX";
  const std::string binary = as_uid != 0 ? shared_binary() : std::string(TOVMIRA_BINARY);
  int out_fd = mkstemp(out_name), err_fd = mkstemp(err_name);
  unlink(out_name);
  unlink(err_name);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (env_dir)
      setenv("TOVMIRA_DIR", env_dir->c_str(), 1);
    else
      unsetenv("TOVMIRA_DIR");
    if (as_uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(as_uid, as_uid, as_uid) != 0 ||
                        setresuid(as_uid, as_uid, as_uid) != 0))
      _exit(120);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(121);
  }
  Outcome r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  lseek(out_fd, 0, SEEK_SET);
  lseek(err_fd, 0, SEEK_SET);
  r.out = read_to_end(out_fd);
  r.err = read_to_end(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

std::string golden_usage() {
  std::ifstream in(std::string(TOVMIRA_SOURCE_DIR) + "/tests/golden/usage.txt", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr uid_t NOBODY = 65534;
}  // namespace

TEST(CliBinary, UsageAndExitCodes) {
  testing::TempDataDir dir;
  const std::string d = dir.path().string();
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}}) {
    Outcome r = run_binary(args, &d);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, golden_usage());
  }
  Outcome unknown = run_binary({"status"}, &d);
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "unknown command 'status'\n" + golden_usage());
  for (const char* word : {"version", "--version", "-V"}) {
    Outcome r = run_binary({word}, &d);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Tovmira VPN Rera 0.1.30\n");
  }
  Outcome g = run_binary({"gen-secret"}, &d);
  EXPECT_EQ(g.code, 0);
  EXPECT_EQ(g.out.size(), 25u);
  Outcome u = run_binary({"tap-check"}, &d);
  EXPECT_TRUE(u.code == 0 || u.code == 1);
  EXPECT_EQ(u.out, "");
  EXPECT_EQ(u.err, "");
}

TEST(CliBinary, AdministratorWordsNeedRootUnlessTovmiraDir) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  testing::TempDataDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string d = dir.path().string();
  // Without TOVMIRA_DIR the default folder is used; its config.ini may or may not exist here,
  // so only the administrator words are asked: they are refused either way.
  Outcome r = run_binary({"set", "mtu=1300"}, nullptr, NOBODY);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("config.ini: needs administrator rights, run this with sudo or as root\n"),
            std::string::npos)
      << r.err;
  // With TOVMIRA_DIR set the check passes and the command runs (and cannot write there).
  r = run_binary({"set", "mtu=1300"}, &d, NOBODY);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("save failed: ")) << r.err;
}

TEST(CliBinary, WithoutRootTheMessagesSayWhatIsMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  testing::TempDataDir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string d = dir.path().string();
  const std::string hint = "(needs administrator rights, run this with sudo or as root)";
  // The adapter's own error, not "all TAP adapters are in use".
  Outcome r = run_binary({"run", "--secret", "x", "--mqtt", "127.0.0.1:1", "--stun", "off", "--nat_check", "off",
                          "--turn", "off", "--voice", "off", "--iface", "tvmnobody0"},
                         &d, NOBODY);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot open TAP adapter: tvmnobody0: Permission denied " + hint), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("in use"), std::string::npos) << r.err;
  // A daemon that cannot write its control token ends at once.
  // The port is taken first, and other tests of this machine may hold it for a while (seconds,
  // when the machine is loaded).
  r = run_binary({"daemon"}, &d, NOBODY);
  for (int i = 0; r.code == 2 && i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    r = run_binary({"daemon"}, &d, NOBODY);
  }
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("cannot start: cannot write the control token: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(the daemon needs administrator rights, run this with sudo or as root)"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("service ready"), std::string::npos) << r.err;
}

TEST(CliBinary, UnreadableSettingsAreRefusedWithThePath) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  testing::TempDataDir dir;
  chmod(dir.path().c_str(), 0755);
  dir.write("config.ini", "[network]\n");
  chmod(dir.file("config.ini").c_str(), 0600);
  const std::string d = dir.path().string();
  for (const char* word : {"show", "invite", "config-export", "set"}) {
    Outcome r = run_binary({word}, &d, NOBODY);
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.err, d + "/config.ini: needs administrator rights, run this with sudo or as root\n");
  }
  // Words without the check do not read the file.
  Outcome r = run_binary({"version"}, &d, NOBODY);
  EXPECT_EQ(r.code, 0);
}

}  // namespace tovmira
