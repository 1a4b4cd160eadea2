#include "platform/single_instance.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tovmira {
namespace {

class SocketLock final : public InstanceLock {
 public:
  explicit SocketLock(int fd) : fd_(fd) {}
  ~SocketLock() override { ::close(fd_); }
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<InstanceLock> acquire_instance_lock(uint16_t port) {
  // No SO_REUSEADDR: a second bind must fail while the first tray lives.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SocketLock>(fd);
}

}  // namespace tovmira
