// Windows: the token goes only to the service (see the core's loopback_peer), and only when the
// token file belongs to SYSTEM or Administrators too. Both sides map to uid 0 when
// privileged and to two different values otherwise, so the caller's "same owner" rule holds
// only for a privileged pair.
#include "platform/loopback_peer.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>

#include "platform/env.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/windows/file_owner.hpp"
#include "platform/windows/win_run.hpp"

namespace tovmira {
namespace {

// Stand-ins for "anyone else", different on the two sides so that they never match.
constexpr uint32_t UNPRIVILEGED_SERVER = 0xFFFFFFFFu, UNPRIVILEGED_FILE = 0xFFFFFFFEu;

// Wine names no owning process for any connection (pid 0) and no privileged owner for any
// file, so there the check can never pass; the Wine test scenario turns it off with this.
// Real Windows always names both, and there the variable does nothing: only Wine's ntdll
// has wine_get_version.
bool check_off() {
  static const bool off = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    return wine && get_env("TOVMIRA_UNCHECKED_CONTROL_PORT").value_or("") == "1";
  }();
  return off;
}

bool privileged_sid(PSID sid) {
  for (WELL_KNOWN_SID_TYPE t : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof buf;
    if (CreateWellKnownSid(t, nullptr, buf, &size) && EqualSid(sid, buf)) return true;
  }
  return false;
}

std::optional<bool> system_file_owner_privileged(const std::string& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring w = to_wstring(path);
  if (GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  const bool priv = owner && privileged_sid(owner);
  LocalFree(sd);
  return priv;
}

}  // namespace

FileOwnerQuery& file_owner_query() {
  static FileOwnerQuery query = system_file_owner_privileged;
  return query;
}

std::optional<uint32_t> loopback_peer_uid(uint16_t server_port, uint16_t client_port) {
  auto peer = loopback_peer(server_port, client_port);
  if (!peer) return std::nullopt;
  if (check_off()) return 0;
  return peer->privileged ? 0 : UNPRIVILEGED_SERVER;
}

std::optional<uint32_t> file_owner_uid(const std::string& path) {
  if (check_off()) return 0;
  const auto priv = file_owner_query()(path);
  if (!priv) return std::nullopt;
  return *priv ? 0 : UNPRIVILEGED_FILE;
}

}  // namespace tovmira
