#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>

#include "platform/process_info.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/tcp_socket.hpp"
#include "platform/windows/tcp_table.hpp"

namespace tovmira {
namespace {

MIB_TCPROW_OWNER_PID row4(std::array<uint8_t, 4> local, uint16_t lport, std::array<uint8_t, 4> remote, uint16_t rport,
                          DWORD state, DWORD pid) {
  MIB_TCPROW_OWNER_PID r{};
  std::memcpy(&r.dwLocalAddr, local.data(), 4);
  std::memcpy(&r.dwRemoteAddr, remote.data(), 4);
  r.dwLocalPort = htons(lport);
  r.dwRemotePort = htons(rport);
  r.dwState = state;
  r.dwOwningPid = pid;
  return r;
}

std::vector<unsigned char> table4(DWORD count, std::initializer_list<MIB_TCPROW_OWNER_PID> rows) {
  std::vector<unsigned char> out(offsetof(MIB_TCPTABLE_OWNER_PID, table) + rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
  std::memcpy(out.data(), &count, sizeof count);
  std::size_t at = offsetof(MIB_TCPTABLE_OWNER_PID, table);
  for (const auto& r : rows) {
    std::memcpy(out.data() + at, &r, sizeof r);
    at += sizeof r;
  }
  return out;
}

TEST(TcpTableWindows, ParsesAFixedTable) {
  auto t = table4(2, {row4({127, 0, 0, 1}, 47820, {0, 0, 0, 0}, 0, MIB_TCP_STATE_LISTEN, 4242),
                      row4({127, 0, 0, 1}, 47820, {127, 0, 0, 1}, 50001, MIB_TCP_STATE_ESTAB, 4242)});
  auto rows = parse_tcp_owner_table(t, false);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].v6);
  EXPECT_EQ(rows[0].local, (std::array<uint8_t, 16>{127, 0, 0, 1}));
  EXPECT_EQ(rows[0].local_port, 47820);
  EXPECT_EQ(rows[0].state, static_cast<DWORD>(MIB_TCP_STATE_LISTEN));
  EXPECT_EQ(rows[0].pid, 4242u);
  EXPECT_EQ(rows[1].remote, (std::array<uint8_t, 16>{127, 0, 0, 1}));
  EXPECT_EQ(rows[1].remote_port, 50001);
  EXPECT_EQ(rows[1].state, static_cast<DWORD>(MIB_TCP_STATE_ESTAB));

  // A count beyond the buffer, a cut row, a buffer shorter than the count itself.
  EXPECT_EQ(parse_tcp_owner_table(table4(9, {row4({10, 0, 0, 1}, 1, {0, 0, 0, 0}, 0, 2, 1)}), false).size(), 1u);
  t.resize(t.size() - 1);
  EXPECT_EQ(parse_tcp_owner_table(t, false).size(), 1u);
  EXPECT_TRUE(parse_tcp_owner_table(std::span<const unsigned char>(t.data(), 2), false).empty());

  MIB_TCP6ROW_OWNER_PID r6{};
  r6.ucLocalAddr[15] = 1;
  r6.dwLocalPort = htons(47820);
  r6.dwOwningPid = 7;
  std::vector<unsigned char> t6(offsetof(MIB_TCP6TABLE_OWNER_PID, table) + sizeof r6);
  DWORD one = 1;
  std::memcpy(t6.data(), &one, sizeof one);
  std::memcpy(t6.data() + offsetof(MIB_TCP6TABLE_OWNER_PID, table), &r6, sizeof r6);
  auto rows6 = parse_tcp_owner_table(t6, true);
  ASSERT_EQ(rows6.size(), 1u);
  EXPECT_TRUE(rows6[0].v6);
  EXPECT_EQ(rows6[0].local[15], 1);
  EXPECT_EQ(rows6[0].local_port, 47820);
  EXPECT_EQ(rows6[0].pid, 7u);
}

// The owner the system's own table gives our socket; 0 when it names none (older Wine).
DWORD table_pid(uint16_t local_port, uint16_t remote_port) {
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  std::vector<unsigned char> buf(size + 4096);
  size = static_cast<DWORD>(buf.size());
  if (GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR) return 0;
  buf.resize(size);
  for (const auto& row : parse_tcp_owner_table(buf, false))
    if (row.local_port == local_port && row.remote_port == remote_port) return row.pid;
  return 0;
}

TEST(TcpTableWindows, OwnListenerAndConnection) {
  auto l = tcp_listen_loopback(0, false, 16);
  ASSERT_TRUE(l) << l.error();
  NetAddress to;
  ASSERT_TRUE(parse_ip_literal("127.0.0.1", to));
  to.port = l->port();
  auto client = tcp_connect(to, std::chrono::seconds(2));
  ASSERT_TRUE(client) << client.error();
  auto server = l->accept(std::chrono::seconds(2));
  ASSERT_TRUE(server && server->is_open());
  sockaddr_in mine{};
  int len = sizeof mine;
  ASSERT_EQ(getsockname(static_cast<SOCKET>(client->native()), reinterpret_cast<sockaddr*>(&mine), &len), 0);
  const uint16_t client_port = ntohs(mine.sin_port);

  auto owners = tcp_listener_owners();
  ASSERT_TRUE(owners);
  const TcpListenerOwner* ours = nullptr;
  for (const auto& o : *owners)
    if (o.port == l->port() && !o.v6) ours = &o;
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->address, (std::array<uint8_t, 16>{127, 0, 0, 1}));

  // The server end of this connection is found; a port no connection of ours uses is not.
  EXPECT_TRUE(loopback_peer(l->port(), client_port));
  EXPECT_FALSE(loopback_peer(l->port(), static_cast<uint16_t>(client_port + 1)));

  const DWORD pid = table_pid(l->port(), client_port);
  if (pid == 0) {
    // No owner named is no proof of the service.
    EXPECT_EQ(ours->uid, 0xFFFFFFFFu);
    EXPECT_FALSE(loopback_peer(l->port(), client_port)->privileged);
  }
  if (pid != current_process_id()) GTEST_SKIP() << "the table names no owners here (pid " << pid << ")";
  const bool admin = is_administrator();
  EXPECT_EQ(ours->uid, admin ? 0u : static_cast<uint32_t>(current_process_id()));
  EXPECT_EQ(loopback_peer(l->port(), client_port)->privileged, admin);
  EXPECT_EQ(system_tcp_owner_queries().token(current_process_id()).privileged, admin);
}

TEST(TcpTableWindows, UnknownProcessesAreNotPrivileged) {
  const auto q = system_tcp_owner_queries();
  EXPECT_FALSE(q.token(0).readable);
  EXPECT_FALSE(q.token(0xFFFFFFF0u).readable);
  EXPECT_FALSE(process_is_service(0, std::nullopt, q.token(0)));
  // Our own token is open to us: Wine's user is an administrator.
  const ProcessToken own = q.token(current_process_id());
  EXPECT_TRUE(own.readable);
  EXPECT_EQ(own.privileged, is_administrator());
  EXPECT_EQ(own.sid.rfind("S-1-5-", 0), 0u) << own.sid;
}

}  // namespace
}  // namespace tovmira
