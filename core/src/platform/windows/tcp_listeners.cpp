#include "platform/tcp_listeners.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <wtsapi32.h>

#include <cstring>
#include <map>

#include "platform/windows/tcp_table.hpp"

namespace tovmira {

namespace {
// First call for the size, second to fill; none when either fails.
std::optional<std::vector<unsigned char>> read_table(ULONG family, TCP_TABLE_CLASS kind) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    DWORD r = GetExtendedTcpTable(nullptr, &size, FALSE, family, kind, 0);
    if (r != ERROR_INSUFFICIENT_BUFFER && r != NO_ERROR) return std::nullopt;
    std::vector<unsigned char> buf(size ? size : 1);
    r = GetExtendedTcpTable(buf.data(), &size, FALSE, family, kind, 0);
    if (r == ERROR_INSUFFICIENT_BUFFER) continue;  // a socket came between the two calls
    if (r != NO_ERROR) return std::nullopt;
    buf.resize(size);
    return buf;
  }
  return std::nullopt;
}

std::optional<std::vector<TcpRowOwner>> read_rows(ULONG family, TCP_TABLE_CLASS kind) {
  auto buf = read_table(family, kind);
  if (!buf) return std::nullopt;
  return parse_tcp_owner_table(*buf, family == AF_INET6);
}

// IPv4 rows, then IPv6 ones when that table is there; none when the IPv4 table cannot be read.
std::optional<std::vector<TcpRowOwner>> read_both(TCP_TABLE_CLASS kind) {
  auto rows = read_rows(AF_INET, kind);
  if (!rows) return std::nullopt;
  if (auto rows6 = read_rows(AF_INET6, kind)) rows->insert(rows->end(), rows6->begin(), rows6->end());
  return rows;
}

uint16_t port_of(DWORD field) { return ntohs(static_cast<u_short>(field & 0xFFFF)); }

template <typename Table, typename Row>
std::vector<TcpRowOwner> parse_rows(std::span<const unsigned char> table, bool v6) {
  std::vector<TcpRowOwner> out;
  constexpr std::size_t head = offsetof(Table, table);
  if (table.size() < head) return out;
  DWORD count = 0;
  std::memcpy(&count, table.data(), sizeof count);
  const std::size_t room = (table.size() - head) / sizeof(Row);
  const std::size_t n = count < room ? count : room;
  for (std::size_t i = 0; i < n; ++i) {
    Row row;
    std::memcpy(&row, table.data() + head + i * sizeof(Row), sizeof row);
    TcpRowOwner r;
    r.v6 = v6;
    if constexpr (std::is_same_v<Row, MIB_TCP6ROW_OWNER_PID>) {
      std::memcpy(r.local.data(), row.ucLocalAddr, 16);
      std::memcpy(r.remote.data(), row.ucRemoteAddr, 16);
    } else {
      std::memcpy(r.local.data(), &row.dwLocalAddr, 4);  // network order in memory
      std::memcpy(r.remote.data(), &row.dwRemoteAddr, 4);
    }
    r.local_port = port_of(row.dwLocalPort);
    r.remote_port = port_of(row.dwRemotePort);
    r.state = row.dwState;
    r.pid = row.dwOwningPid;
    out.push_back(r);
  }
  return out;
}

bool token_privileged(HANDLE token) {
  alignas(TOKEN_USER) BYTE user[256];
  DWORD len = 0;
  if (GetTokenInformation(token, TokenUser, user, sizeof user, &len) &&
      IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, WinLocalSystemSid))
    return true;
  // A filtered administrator (UAC) holds the group for deny only: not privileged.
  len = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &len);
  if (len == 0) return false;
  std::vector<unsigned char> buf(len);
  if (!GetTokenInformation(token, TokenGroups, buf.data(), len, &len)) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const auto& g = groups->Groups[i];
    if ((g.Attributes & SE_GROUP_ENABLED) && !(g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) &&
        IsWellKnownSid(g.Sid, WinBuiltinAdministratorsSid))
      return true;
  }
  return false;
}

// Users may not open the tokens of the service's processes; the terminal services still name
// each process's account, enough to tell SYSTEM.
bool runs_as_system(DWORD pid) {
  WTS_PROCESS_INFOW* list = nullptr;
  DWORD count = 0;
  if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return false;
  bool system = false;
  for (DWORD i = 0; i < count; ++i)
    if (list[i].ProcessId == pid && list[i].pUserSid && IsValidSid(list[i].pUserSid))
      system = IsWellKnownSid(list[i].pUserSid, WinLocalSystemSid) != 0;
  WTSFreeMemory(list);
  return system;
}

// 127.0.0.1 in either table: a dual-stack listener's rows show it as ::ffff:127.0.0.1.
bool is_loopback4(const TcpRowOwner& row, const std::array<uint8_t, 16>& addr) {
  constexpr std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (row.v6) return addr == mapped;
  return addr[0] == 127 && addr[1] == 0 && addr[2] == 0 && addr[3] == 1;
}
}  // namespace

std::vector<TcpRowOwner> parse_tcp_owner_table(std::span<const unsigned char> table, bool v6) {
  return v6 ? parse_rows<MIB_TCP6TABLE_OWNER_PID, MIB_TCP6ROW_OWNER_PID>(table, true)
            : parse_rows<MIB_TCPTABLE_OWNER_PID, MIB_TCPROW_OWNER_PID>(table, false);
}

bool process_privileged(DWORD pid) {
  if (pid == 0) return false;  // the table names no process
  if (pid == 4) return true;   // the kernel (http.sys listeners)
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return runs_as_system(pid);
  HANDLE token = nullptr;
  bool privileged = false;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    privileged = token_privileged(token);
    CloseHandle(token);
  } else {
    privileged = runs_as_system(pid);
  }
  CloseHandle(process);
  return privileged;
}

std::optional<std::vector<TcpListener4>> tcp_listeners_v4() {
  auto rows = read_rows(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!rows) return std::nullopt;
  std::vector<TcpListener4> out;
  for (const auto& row : *rows) {
    TcpListener4 l;
    std::memcpy(l.address.data(), row.local.data(), 4);
    l.port = row.local_port;
    out.push_back(l);
  }
  return out;
}

std::optional<std::vector<TcpListener6>> tcp_listeners_v6() {
  auto rows = read_rows(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
  if (!rows) return std::nullopt;
  std::vector<TcpListener6> out;
  for (const auto& row : *rows) out.push_back({row.local, row.local_port});
  return out;
}

std::optional<std::vector<TcpListenerOwner>> tcp_listener_owners() {
  auto rows = read_both(TCP_TABLE_OWNER_PID_LISTENER);
  if (!rows) return std::nullopt;
  std::map<DWORD, bool> privileged;  // one look at each process
  std::vector<TcpListenerOwner> out;
  for (const auto& row : *rows) {
    auto seen = privileged.find(row.pid);
    if (seen == privileged.end()) seen = privileged.emplace(row.pid, process_privileged(row.pid)).first;
    TcpListenerOwner o;
    o.v6 = row.v6;
    o.address = row.local;
    o.port = row.local_port;
    o.uid = seen->second ? 0 : (row.pid != 0 ? row.pid : 0xFFFFFFFFu);
    out.push_back(o);
  }
  return out;
}

std::optional<LoopbackPeer> loopback_peer(uint16_t server_port, uint16_t client_port) {
  auto rows = read_both(TCP_TABLE_OWNER_PID_ALL);
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row.local_port != server_port || row.remote_port != client_port) continue;
    if (!is_loopback4(row, row.local) || !is_loopback4(row, row.remote)) continue;
    return LoopbackPeer{0, process_privileged(row.pid)};
  }
  return std::nullopt;
}

}  // namespace tovmira
