// The holder of a port that the daemon cannot bind: another user's listener and our own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "foundations/text.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/tcp_socket.hpp"
#include "service/daemon.hpp"

namespace tovmira {
namespace {

constexpr uid_t NOBODY = 65534;

TEST(PortHolderLinux, AnotherUsersListenerIsNamedWithItsProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here: the parent may hold locks of other threads.
    if (setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      _exit(4);
    const uint16_t port = ntohs(a.sin_port);
    (void)!write(ready[1], &port, sizeof port);
    sleep(20);
    _exit(0);
  }
  close(ready[1]);
  uint16_t port = 0;
  const bool got = read(ready[0], &port, sizeof port) == sizeof port;
  close(ready[0]);
  std::optional<PortHolder> h;
  if (got) h = control_port_holder(port);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(got);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->uid, NOBODY);
  EXPECT_FALSE(h->privileged);
  EXPECT_EQ(h->pid, static_cast<uint32_t>(pid));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(h->program, self);
  EXPECT_EQ(port_taken_message(port, "Address in use", h),
            strf("cannot start: 127.0.0.1:{} is taken (Address in use) by uid 65534 (pid {}, {}), not by the "
                 "service; stop that program first",
                 port, pid, self));
}

TEST(PortHolderLinux, OwnListenerOnTheWildcardAddress) {
  auto l = tcp_listen_loopback(0, false, 4);
  ASSERT_TRUE(l);
  // A second socket on 0.0.0.0 is what a squatter of every address would hold.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t dual = ntohs(a.sin6_port);
  for (uint16_t port : {l->port(), dual}) {
    auto h = control_port_holder(port);
    ASSERT_TRUE(h) << port;
    EXPECT_EQ(h->uid, geteuid()) << port;
    EXPECT_EQ(h->privileged, geteuid() == 0) << port;
    if (geteuid() == 0) {
      EXPECT_EQ(h->pid, static_cast<uint32_t>(getpid())) << port;
    }
  }
  close(fd);
  // Nothing listens there any more.
  EXPECT_FALSE(control_port_holder(dual));
}

}  // namespace
}  // namespace tovmira
