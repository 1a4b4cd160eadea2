#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "platform/linux/systemd_unit.hpp"
#include "platform/service_manager.hpp"

namespace tovmira {
namespace {

TEST(SystemdUnit, Golden) {
  auto text = systemd_unit_text("/opt/tovmira/bin/tovmira", "Decentralized peer-to-peer Layer 2 VPN for LAN gaming");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Unit]\n"
            "Description=Decentralized peer-to-peer Layer 2 VPN for LAN gaming\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/tovmira/bin/tovmira\" service\n"
            "ExecStopPost=\"/opt/tovmira/bin/tovmira\" revert\n"
            "Restart=on-failure\n"
            "RestartSec=2\n"
            "TimeoutStopSec=45\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_FALSE(systemd_unit_text("/opt/a\nExecStart=/bin/sh", "d"));
  EXPECT_EQ(systemd_quote("/a b/\"x\"\\%$"), "\"/a b/\\\"x\\\"\\\\%%$$\"");
}

// systemd reads it without a complaint; unknown keys would only warn, so any line fails.
TEST(SystemdUnit, VerifiesCleanly) {
  if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
  char dir[] = "/tmp/tovmira-unit-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string exe = std::string(dir) + "/my tovmira";
  std::string unit = std::string(dir) + "/tovmira.service";
  {
    std::ofstream(exe) << "#!/bin/sh\n";
    chmod(exe.c_str(), 0755);
    std::ofstream(unit) << *systemd_unit_text(exe, "Decentralized peer-to-peer Layer 2 VPN for LAN gaming");
  }
  std::string cmd = "/usr/bin/systemd-analyze verify '" + unit + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
  std::filesystem::remove_all(dir);
}

TEST(ServiceManagerLinux, SystemctlLists) {
  std::vector<std::vector<std::string>> runs;
  RunCommand record = [&](std::span<const std::string> argv) {
    runs.emplace_back(argv.begin(), argv.end());
    return true;
  };
  EXPECT_TRUE(enable_service(record));
  EXPECT_TRUE(start_service_now(record));
  EXPECT_TRUE(restart_service_now(record));
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"/usr/bin/systemctl", "enable", "tovmira.service"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"/usr/bin/systemctl", "start", "tovmira.service"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{"/usr/bin/systemctl", "restart", "tovmira.service"}));
}

TEST(ServiceManagerLinux, TrayGroupCreatedWhenMissingAndGivenToTheDataFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a folder's group";
  char dir[] = "/tmp/tovmira-group-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::filesystem::path d(dir);
  std::ofstream(d / "ipc.token") << "t";
  std::vector<std::vector<std::string>> runs;
  RunCommand refuse = [&](std::span<const std::string> argv) {
    runs.emplace_back(argv.begin(), argv.end());
    return false;
  };
  // An existing group: nothing is run, the folder and the token take it.
  auto r = prepare_group_named("nogroup", d, refuse);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->value_or(""), "Users of the tray must be in group nogroup: usermod -aG nogroup NAME, then log in again.");
  EXPECT_TRUE(runs.empty());
  for (const auto& p : {d, d / "ipc.token"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
  // A missing group is made a system group; when that fails, nothing more happens.
  r = prepare_group_named("tovmira-test-absent", d, refuse);
  EXPECT_EQ(r, std::unexpected(std::string("could not create group tovmira-test-absent")));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"/usr/sbin/groupadd", "--system", "tovmira-test-absent"}));
  std::filesystem::remove_all(d);
}

TEST(ServiceManagerLinux, ReplaceableBinaries) {
  char dir[] = "/tmp/tovmira-bin-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string d = dir;
  std::string exe = d + "/tovmira";
  std::ofstream(exe) << "x";
  chmod(dir, 0755);
  chmod(exe.c_str(), 0755);
  EXPECT_FALSE(replaceable_by_users(exe)) << *replaceable_by_users(exe);  // /tmp is sticky
  chmod(exe.c_str(), 0775);
  EXPECT_EQ(replaceable_by_users(exe), exe + " may be written by group or others");
  chmod(exe.c_str(), 0755);
  chmod(dir, 0777);
  EXPECT_EQ(replaceable_by_users(exe), d + " may be written by group or others");
  chmod(dir, 0755);
  ASSERT_EQ(chown(exe.c_str(), 65534, 65534), 0);
  EXPECT_EQ(replaceable_by_users(exe), exe + " belongs to uid 65534, not to root");
  EXPECT_TRUE(replaceable_by_users(d + "/missing"));
  std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace tovmira

namespace tovmira {
namespace {

// One datagram to a path or an abstract ("@") socket, as systemd's NOTIFY_SOCKET names them.
TEST(SystemdNotify, PathAndAbstractSockets) {
  std::string abstract_name = "@tovmira-notify-test-" + std::to_string(getpid());
  std::string path = "/tmp/tovmira-notify-" + std::to_string(getpid());
  for (const std::string& where : {abstract_name, path}) {
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, where.data(), where.size());
    if (where[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << where;
    EXPECT_TRUE(systemd_notify(where, "READY=1"));
    char buf[64] = {};
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "READY=1") << where;
    close(fd);
  }
  unlink(path.c_str());
  EXPECT_FALSE(systemd_notify("relative/path", "READY=1"));
  EXPECT_FALSE(systemd_notify("", "READY=1"));
  EXPECT_FALSE(systemd_notify("/" + std::string(200, 'x'), "READY=1"));
}

}  // namespace
}  // namespace tovmira
