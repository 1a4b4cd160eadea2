// The system's TCP tables with their owning processes (Windows back-end only).
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovmira {

// One row of MIB_TCPTABLE_OWNER_PID or MIB_TCP6TABLE_OWNER_PID.
struct TcpRowOwner {
  bool v6 = false;
  std::array<uint8_t, 16> local{};  // IPv4 in the first four bytes, network order
  uint16_t local_port = 0;
  std::array<uint8_t, 16> remote{};
  uint16_t remote_port = 0;
  DWORD state = 0;  // MIB_TCP_STATE_*
  DWORD pid = 0;
};

// The rows of a table as GetExtendedTcpTable filled it (`v6` for the IPv6 layout); rows that
// the count names but the buffer does not hold are left out.
std::vector<TcpRowOwner> parse_tcp_owner_table(std::span<const unsigned char> table, bool v6);

// What a process's token tells, as far as the caller may look.
struct ProcessToken {
  bool readable = false;    // false: no such process, or no right to open it or its token
  bool privileged = false;  // SYSTEM, or the Administrators group enabled (not a filtered admin)
  std::string sid;          // the token's user, "S-1-5-..."
  std::string account;      // that user as "DOMAIN\name"; empty when it has no name
};

// The system calls the owner checks rest on; tests put in their own answers, because Wine's
// table names no owning processes and its user is an administrator.
struct TcpOwnerQueries {
  // Both tables of that kind, IPv4 rows first; none when the IPv4 table cannot be read.
  std::function<std::optional<std::vector<TcpRowOwner>>(TCP_TABLE_CLASS)> rows;
  // The process of the installed service while it runs; none when it does not run or the
  // service manager will not say.
  std::function<std::optional<DWORD>()> service_pid;
  std::function<ProcessToken(DWORD pid)> token;
};
TcpOwnerQueries system_tcp_owner_queries();
// The queries in use: the system's unless a test replaced them.
TcpOwnerQueries& tcp_owner_queries();

// Whether a socket's owning process is the service: the installed service's own process (any
// user may ask the service manager for it, while its token is closed to standard users), or a
// process whose token, where it can be opened, is SYSTEM's or an elevated administrator's.
bool process_is_service(DWORD pid, std::optional<DWORD> service_pid, const ProcessToken& token);

}  // namespace tovmira
