#include "platform/tcp_listeners.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <map>

#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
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

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = from_wide(reinterpret_cast<const char16_t*>(text));
  LocalFree(text);
  return out;
}

std::string account_name(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use)) return {};
  std::u16string who(reinterpret_cast<const char16_t*>(domain));
  if (!who.empty()) who += u'\\';
  who += reinterpret_cast<const char16_t*>(name);
  return from_wide(who);
}

ProcessToken read_process_token(DWORD pid) {
  ProcessToken out;
  if (pid == 0) return out;  // the table names no process
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return out;
  HANDLE token = nullptr;
  if (OpenProcessToken(process, TOKEN_QUERY, &token)) {
    out.readable = true;
    out.privileged = token_privileged(token);
    alignas(TOKEN_USER) BYTE user[256];
    DWORD len = 0;
    if (GetTokenInformation(token, TokenUser, user, sizeof user, &len)) {
      PSID sid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
      out.sid = sid_text(sid);
      out.account = account_name(sid);
    }
    CloseHandle(token);
  }
  CloseHandle(process);
  return out;
}

// Standard users hold SERVICE_QUERY_STATUS on services by default.
std::optional<DWORD> installed_service_pid() {
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!mgr) return std::nullopt;
  const std::u16string name = to_wide(identity_get("app.service"));
  SC_HANDLE svc = OpenServiceW(mgr, reinterpret_cast<LPCWSTR>(name.c_str()), SERVICE_QUERY_STATUS);
  std::optional<DWORD> pid;
  SERVICE_STATUS_PROCESS st{};
  DWORD need = 0;
  if (svc && QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &need) &&
      st.dwCurrentState != SERVICE_STOPPED && st.dwProcessId != 0)
    pid = st.dwProcessId;
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
  return pid;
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

TcpOwnerQueries system_tcp_owner_queries() {
  return {read_both, installed_service_pid, read_process_token};
}

TcpOwnerQueries& tcp_owner_queries() {
  static TcpOwnerQueries queries = system_tcp_owner_queries();
  return queries;
}

bool process_is_service(DWORD pid, std::optional<DWORD> service_pid, const ProcessToken& token) {
  if (pid == 0) return false;  // the table names no process
  if (service_pid && *service_pid == pid) return true;
  return token.readable && token.privileged;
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
  const auto& q = tcp_owner_queries();
  auto rows = q.rows(TCP_TABLE_OWNER_PID_LISTENER);
  if (!rows) return std::nullopt;
  const auto service = q.service_pid();
  std::map<DWORD, bool> privileged;  // one look at each process
  std::vector<TcpListenerOwner> out;
  for (const auto& row : *rows) {
    auto seen = privileged.find(row.pid);
    if (seen == privileged.end())
      seen = privileged.emplace(row.pid, process_is_service(row.pid, service, q.token(row.pid))).first;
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
  const auto& q = tcp_owner_queries();
  auto rows = q.rows(TCP_TABLE_OWNER_PID_ALL);
  if (!rows) return std::nullopt;
  std::optional<DWORD> owner;
  for (const auto& row : *rows) {
    // Only an established row counts: a closing one may be left over from an earlier connection.
    if (row.state != MIB_TCP_STATE_ESTAB) continue;
    if (row.local_port != server_port || row.remote_port != client_port) continue;
    if (!is_loopback4(row, row.local) || !is_loopback4(row, row.remote)) continue;
    if (owner && *owner != row.pid) return std::nullopt;  // two owners: trust neither
    owner = row.pid;
  }
  if (!owner) return std::nullopt;
  const ProcessToken token = q.token(*owner);
  return LoopbackPeer{0, process_is_service(*owner, q.service_pid(), token), token.sid};
}

std::optional<PortHolder> control_port_holder(uint16_t port) {
  const auto& q = tcp_owner_queries();
  auto rows = q.rows(TCP_TABLE_OWNER_PID_LISTENER);
  if (!rows) return std::nullopt;
  constexpr std::array<uint8_t, 16> any{};
  for (const auto& row : *rows) {
    if (row.local_port != port || row.pid == 0) continue;
    if (row.local != any && !is_loopback4(row, row.local)) continue;
    const ProcessToken token = q.token(row.pid);
    PortHolder h;
    h.pid = row.pid;
    h.user = !token.account.empty() ? token.account : token.sid;
    h.privileged = process_is_service(row.pid, q.service_pid(), token);
    return h;
  }
  return std::nullopt;
}

}  // namespace tovmira
