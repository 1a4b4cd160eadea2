#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/child_output.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/config.hpp"
#include "service/boot.hpp"

namespace tovmira {
namespace {

// boot on, when the service manager will not enable the service even after installing it: the
// error names systemd, and autoconnect stays as it was. The unit file lands in a mount
// namespace of the child's own.
TEST(BootLinux, RefusedEnableNamesSystemd) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  testing::TempDataDir dir;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, "mode=0755") != 0)
      _exit(3);
    std::string seen;
    RunCommand run = [&seen](std::span<const std::string> argv) {
      for (const auto& a : argv.subspan(1)) seen += a + " ";
      seen += "\n";
      return argv.size() < 2 || argv[1] != "enable";
    };
    auto r = set_start_at_boot(true, run);
    std::string report = (r ? std::string("ok") : r.error()) + "|" + seen;
    (void)!write(out[1], report.data(), report.size());
    _exit(0);
  }
  close(out[1]);
  std::string report = testing::read_to_end(out[0]);
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not set up its mounts";
  EXPECT_EQ(report,
            "could not register the systemd service|"
            "enable tovmira.service \ndaemon-reload \nenable tovmira.service \n");
  EXPECT_NE(config_get(load_config(), "autoconnect"), "true");
}

}  // namespace
}  // namespace tovmira
