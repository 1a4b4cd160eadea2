// Stand-in for the core's loopback_peer, built only while the core does not have it yet.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>

#include "platform/loopback_peer_standin.hpp"

namespace tovmira {
namespace {

bool process_privileged(DWORD pid) {
  if (pid == 0) return false;
  HANDLE proc = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!proc) return false;
  HANDLE token = nullptr;
  bool priv = false;
  if (OpenProcessToken(proc, TOKEN_QUERY, &token)) {
    alignas(TOKEN_USER) BYTE buf[256];
    DWORD len = 0;
    BYTE sys[SECURITY_MAX_SID_SIZE], adm[SECURITY_MAX_SID_SIZE];
    DWORD sys_n = sizeof sys, adm_n = sizeof adm;
    CreateWellKnownSid(WinLocalSystemSid, nullptr, sys, &sys_n);
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adm, &adm_n);
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len))
      priv = EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, sys) != 0;
    TOKEN_ELEVATION elev{};
    if (!priv && GetTokenInformation(token, TokenElevation, &elev, sizeof elev, &len) && elev.TokenIsElevated) {
      HANDLE dup = nullptr;
      BOOL member = FALSE;
      if (DuplicateToken(token, SecurityIdentification, &dup)) {
        priv = CheckTokenMembership(dup, adm, &member) && member;
        CloseHandle(dup);
      }
    }
    CloseHandle(token);
  }
  CloseHandle(proc);
  return priv;
}

}  // namespace

std::optional<LoopbackPeer> loopback_peer(uint16_t server_port, uint16_t client_port) {
  ULONG size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  std::string buf(size + 4096, '\0');
  size = static_cast<ULONG>(buf.size());
  if (GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR)
    return std::nullopt;
  const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < t->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& r = t->table[i];
    if (ntohs(static_cast<u_short>(r.dwLocalPort)) == server_port &&
        ntohs(static_cast<u_short>(r.dwRemotePort)) == client_port)
      return LoopbackPeer{0, process_privileged(r.dwOwningPid)};
  }
  return std::nullopt;
}

}  // namespace tovmira
