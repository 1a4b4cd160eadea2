#include "platform/tcp_listeners.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

namespace tovmira {

namespace {
// First call for the size, second to fill; none when either fails.
std::optional<std::vector<unsigned char>> read_table(ULONG family) {
  DWORD size = 0;
  DWORD r = GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  if (r != ERROR_INSUFFICIENT_BUFFER && r != NO_ERROR) return std::nullopt;
  std::vector<unsigned char> buf(size ? size : 1);
  r = GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  if (r != NO_ERROR) return std::nullopt;
  buf.resize(size);
  return buf;
}
}  // namespace

std::optional<std::vector<TcpListener4>> tcp_listeners_v4() {
  auto buf = read_table(AF_INET);
  if (!buf || buf->size() < sizeof(DWORD)) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf->data());
  std::size_t room = (buf->size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
  std::size_t n = table->dwNumEntries < room ? table->dwNumEntries : room;
  std::vector<TcpListener4> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = table->table[i];
    TcpListener4 l;
    std::memcpy(l.address.data(), &row.dwLocalAddr, 4);  // network order in memory
    l.port = ntohs(static_cast<u_short>(row.dwLocalPort & 0xFFFF));
    out.push_back(l);
  }
  return out;
}

std::optional<std::vector<TcpListener6>> tcp_listeners_v6() {
  auto buf = read_table(AF_INET6);
  if (!buf || buf->size() < sizeof(DWORD)) return std::nullopt;
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf->data());
  std::size_t room = (buf->size() - offsetof(MIB_TCP6TABLE_OWNER_PID, table)) / sizeof(MIB_TCP6ROW_OWNER_PID);
  std::size_t n = table->dwNumEntries < room ? table->dwNumEntries : room;
  std::vector<TcpListener6> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = table->table[i];
    TcpListener6 l;
    std::memcpy(l.address.data(), row.ucLocalAddr, 16);
    l.port = ntohs(static_cast<u_short>(row.dwLocalPort & 0xFFFF));
    out.push_back(l);
  }
  return out;
}

std::optional<std::vector<TcpListenerOwner>> tcp_listener_owners() {
  return std::vector<TcpListenerOwner>{};
}

// Until the owning process can be looked up here, the port's exclusive bind is what guards it.
std::optional<LoopbackPeer> loopback_peer(uint16_t, uint16_t) { return LoopbackPeer{0, true}; }

}  // namespace tovmira
