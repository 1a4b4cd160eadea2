#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/single_instance.hpp"

namespace tovmira {
namespace {

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(InstanceLock, SecondAcquireFailsUntilTheFirstEnds) {
  const uint16_t port = free_port();
  auto first = acquire_instance_lock(port);
  ASSERT_TRUE(first);
  EXPECT_FALSE(acquire_instance_lock(port));
  first.reset();
  EXPECT_TRUE(acquire_instance_lock(port));
}

TEST(InstanceLock, ChildrenDoNotInheritTheSocket) {
  const uint16_t port = free_port();
  auto lock = acquire_instance_lock(port);
  ASSERT_TRUE(lock);
  // Every descriptor of this process that listens on the port must be close-on-exec.
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port)
      continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace tovmira
