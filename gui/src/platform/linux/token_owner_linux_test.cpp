#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/loopback_peer.hpp"
#include "platform/tcp_socket.hpp"

namespace tovmira {
namespace {

struct Sock {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

uint16_t bind_to(int fd, const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(TrayTokenOwner, TheServerEndOfThisVeryConnection) {
  auto l = tcp_listen_loopback(0);
  ASSERT_TRUE(l);
  auto c = tcp_connect(NetAddress{false, {127, 0, 0, 1}, l->port()}, std::chrono::seconds(1));
  ASSERT_TRUE(c);
  const auto mine = c->local_address();
  ASSERT_TRUE(mine);
  // Not accepted yet: the row already carries the listener's owner.
  EXPECT_EQ(loopback_peer_uid(l->port(), mine->port), ::geteuid());
  EXPECT_FALSE(loopback_peer_uid(l->port(), static_cast<uint16_t>(mine->port + 1)));
}

// Rows with the same ports between other addresses, or closing ones (listed as root's), are
// not our connection: nothing is known about it then.
TEST(TrayTokenOwner, SamePortsElsewhereOrClosingAreNotOurs) {
  Sock listener, client;
  const uint16_t server_port = bind_to(listener.fd, "127.0.0.2", 0);
  ASSERT_NE(server_port, 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  const uint16_t client_port = bind_to(client.fd, "127.0.0.3", 0);
  ASSERT_NE(client_port, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server_port);
  ::inet_pton(AF_INET, "127.0.0.2", &to.sin_addr);
  ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Established between 127.0.0.2 and 127.0.0.3.
  EXPECT_FALSE(loopback_peer_uid(server_port, client_port));
  int served = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(served);  // the server end closes first and waits in TIME_WAIT
  char b;
  EXPECT_EQ(::recv(client.fd, &b, 1, 0), 0);
  ::close(client.fd);
  client.fd = -1;
  ::close(listener.fd);
  listener.fd = -1;
  EXPECT_FALSE(loopback_peer_uid(server_port, client_port));
}

}  // namespace
}  // namespace tovmira
