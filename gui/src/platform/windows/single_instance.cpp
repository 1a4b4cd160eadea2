#include "platform/single_instance.hpp"

#include <winsock2.h>
#include <windows.h>

#include "platform/winsock_init.hpp"

namespace tovmira {
namespace {

class SocketLock final : public InstanceLock {
 public:
  explicit SocketLock(SOCKET s) : s_(s) {}
  ~SocketLock() override { closesocket(s_); }
  SocketLock(const SocketLock&) = delete;
  SocketLock& operator=(const SocketLock&) = delete;

 private:
  SOCKET s_;
};

}  // namespace

std::unique_ptr<InstanceLock> acquire_instance_lock(uint16_t port) {
  ensure_winsock();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return nullptr;
  // Exclusive: no other program can take the port over while this tray holds it.
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0) {
    closesocket(s);
    return nullptr;
  }
  return std::make_unique<SocketLock>(s);
}

}  // namespace tovmira
