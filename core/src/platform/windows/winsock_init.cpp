#include "platform/winsock_init.hpp"

#include <winsock2.h>

namespace tovmira {

void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

}  // namespace tovmira
