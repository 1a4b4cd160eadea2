// The client against a listener of another user: the token never leaves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundations/text.hpp"
#include "platform/tcp_socket.hpp"
#include "service/control_client.hpp"

namespace tovmira {
namespace {

TEST(ControlClientLinux, ListenerOfAnotherUserGetsNoToken) {
  uint16_t port;
  {
    auto l = tcp_listen_loopback(0);
    ASSERT_TRUE(l);
    port = l->port();
  }
  int ready[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here: the parent may hold locks of other threads.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) _exit(4);
    (void)!write(ready[1], "r", 1);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) _exit(5);
    int c = accept(fd, nullptr, nullptr);
    char buf[256];
    long total = 0, n;
    pollfd q{c, POLLIN, 0};
    while (poll(&q, 1, 3000) == 1 && (n = read(c, buf, sizeof buf)) > 0) total += n;
    char out = total == 0 ? '0' : 'T';
    (void)!write(report[1], &out, 1);
    _exit(0);
  }
  close(ready[1]);
  close(report[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto r = daemon_request_to({port, "secret-token-0123456789abcdef0123"}, "status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), strf("something else holds the control port 127.0.0.1:{} (uid 65534, not the service); the "
                            "token was not sent",
                            port));
  ASSERT_EQ(read(report[0], &c, 1), 1);
  EXPECT_EQ(c, '0') << "the listener received bytes";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  close(report[0]);
}

}  // namespace
}  // namespace tovmira
