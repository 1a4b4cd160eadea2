// The system's TCP tables with their owning processes (Windows back-end only).
#pragma once
#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// Whether the process runs as SYSTEM or with the Administrators group enabled in its token;
// false when that cannot be learnt (no such process, or no right to look).
bool process_privileged(DWORD pid);

}  // namespace tovmira
