// Windows: the token goes only to a server run as SYSTEM or by an administrator (the service),
// and only when the token file belongs to one of those too. Both sides map to uid 0 when
// privileged, so the caller's "same owner" rule reads the same on both systems.
#include "platform/loopback_peer.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>

#ifdef TOVMIRA_LOOPBACK_PEER_STANDIN
#include "platform/loopback_peer_standin.hpp"
#else
#include "platform/tcp_listeners.hpp"
#endif
#include "platform/windows/win_run.hpp"

namespace tovmira {
namespace {

constexpr uint32_t UNPRIVILEGED = 0xFFFFFFFFu;

bool privileged_sid(PSID sid) {
  for (WELL_KNOWN_SID_TYPE t : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (CreateWellKnownSid(t, nullptr, buf, &size) && EqualSid(sid, buf)) return true;
  }
  return false;
}

}  // namespace

uint16_t socket_local_port(std::intptr_t handle) {
  sockaddr_storage a{};
  int len = sizeof a;
  if (getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

std::optional<uint32_t> loopback_peer_uid(uint16_t server_port, uint16_t client_port) {
  auto peer = loopback_peer(server_port, client_port);
  if (!peer) return std::nullopt;
  return peer->privileged ? 0 : UNPRIVILEGED;
}

std::optional<uint32_t> file_owner_uid(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring w = to_wstring(path);
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  const bool priv = owner && privileged_sid(owner);
  LocalFree(sd);
  return priv ? 0 : UNPRIVILEGED;
}

}  // namespace tovmira
