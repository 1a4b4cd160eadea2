// The part of UdpSocket that is the same on every system: ownership of the handle.
#include "platform/udp_socket.hpp"

#include <utility>

namespace tovmira {

UdpSocket::~UdpSocket() { close(); }

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

}  // namespace tovmira
