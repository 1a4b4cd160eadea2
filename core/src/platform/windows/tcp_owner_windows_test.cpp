// Who holds a loopback socket on Windows, through the seam over the TCP table, the service's
// process and the process token: Wine's table names no owners and its user is an
// administrator, so the answers a standard user gets on Windows are given here.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <thread>

#include "fakes/idle_daemon_hooks.hpp"
#include "fakes/tcp_owner_seam.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/log.hpp"
#include "platform/tcp_listeners.hpp"
#include "platform/tcp_socket.hpp"
#include "service/control_client.hpp"
#include "service/control_server.hpp"
#include "service/daemon.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

constexpr DWORD SERVICE = 500, STRANGER = 600;

ProcessToken token_of(bool privileged, std::string sid, std::string account = {}) {
  return ProcessToken{true, privileged, std::move(sid), std::move(account)};
}

TcpRowOwner row(std::array<uint8_t, 4> local, uint16_t lport, std::array<uint8_t, 4> remote, uint16_t rport,
                DWORD state, DWORD pid) {
  TcpRowOwner r;
  std::copy(local.begin(), local.end(), r.local.begin());
  std::copy(remote.begin(), remote.end(), r.remote.begin());
  r.local_port = lport;
  r.remote_port = rport;
  r.state = state;
  r.pid = pid;
  return r;
}

TEST(TcpOwnerWindows, TheServiceIsKnownByItsProcess) {
  struct Case {
    const char* what;
    DWORD listener;
    std::optional<DWORD> service;
    std::optional<ProcessToken> token;  // none: access denied, as for a standard user
    bool privileged;
  } cases[] = {
      {"the service, its token closed to us", SERVICE, SERVICE, std::nullopt, true},
      {"a stranger while the service runs", STRANGER, SERVICE, std::nullopt, false},
      {"a stranger whose token says a user", STRANGER, SERVICE, token_of(false, "S-1-5-21-9-9-9-1001"), false},
      {"an elevated administrator's own daemon", STRANGER, std::nullopt, token_of(true, "S-1-5-21-9-9-9-500"), true},
      {"the service's old process id after it stopped", SERVICE, std::nullopt, std::nullopt, false},
      {"a row that names no process", 0, SERVICE, std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing::TcpOwnerSeam seam;
    seam.rows = std::vector<TcpRowOwner>{
        row({127, 0, 0, 1}, 47820, {0, 0, 0, 0}, 0, MIB_TCP_STATE_LISTEN, c.listener),
        row({127, 0, 0, 1}, 47820, {127, 0, 0, 1}, 50001, MIB_TCP_STATE_ESTAB, c.listener),
        row({127, 0, 0, 1}, 50001, {127, 0, 0, 1}, 47820, MIB_TCP_STATE_ESTAB, 4242),
    };
    seam.service = c.service;
    if (c.token) seam.tokens[c.listener] = *c.token;
    auto peer = loopback_peer(47820, 50001);
    ASSERT_TRUE(peer) << c.what;
    EXPECT_EQ(peer->privileged, c.privileged) << c.what;
    EXPECT_EQ(peer->user, c.token ? c.token->sid : std::string()) << c.what;
    EXPECT_EQ(control_peer_problem(peer, 47820).has_value(), !c.privileged) << c.what;
    // The listener table gives the same answer.
    auto owners = tcp_listener_owners();
    ASSERT_TRUE(owners && !owners->empty()) << c.what;
    EXPECT_EQ((*owners)[0].uid == 0, c.privileged) << c.what;
  }
}

TEST(TcpOwnerWindows, OnlyOneEstablishedOwnerCounts) {
  testing::TcpOwnerSeam seam;
  seam.service = SERVICE;
  std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  TcpRowOwner dual = row({}, 47820, {}, 50004, MIB_TCP_STATE_ESTAB, SERVICE);
  dual.v6 = true;
  dual.local = dual.remote = mapped;
  seam.rows = std::vector<TcpRowOwner>{
      // A closing row of the service's, left from an earlier connection on that client port.
      row({127, 0, 0, 1}, 47820, {127, 0, 0, 1}, 50001, MIB_TCP_STATE_TIME_WAIT, SERVICE),
      // Two owners of one connection: neither is believed.
      row({127, 0, 0, 1}, 47820, {127, 0, 0, 1}, 50002, MIB_TCP_STATE_ESTAB, SERVICE),
      row({127, 0, 0, 1}, 47820, {127, 0, 0, 1}, 50002, MIB_TCP_STATE_ESTAB, STRANGER),
      // Not 127.0.0.1.
      row({127, 0, 0, 2}, 47820, {127, 0, 0, 1}, 50003, MIB_TCP_STATE_ESTAB, SERVICE),
      dual,
  };
  EXPECT_FALSE(loopback_peer(47820, 50001));
  EXPECT_FALSE(loopback_peer(47820, 50002));
  EXPECT_FALSE(loopback_peer(47820, 50003));
  ASSERT_TRUE(loopback_peer(47820, 50004));
  EXPECT_TRUE(loopback_peer(47820, 50004)->privileged);
}

TEST(TcpOwnerWindows, TheHolderOfThePortIsNamed) {
  testing::TcpOwnerSeam seam;
  seam.service = SERVICE;
  seam.tokens[STRANGER] = token_of(false, "S-1-5-21-9-9-9-1001", "PC\\mallory");
  seam.tokens[700] = token_of(false, "S-1-5-21-9-9-9-1002");
  seam.rows = std::vector<TcpRowOwner>{
      row({10, 0, 0, 5}, 47820, {}, 0, MIB_TCP_STATE_LISTEN, 800),  // another address: no collision
      row({127, 0, 0, 1}, 47820, {}, 0, MIB_TCP_STATE_LISTEN, STRANGER),
      row({0, 0, 0, 0}, 47821, {}, 0, MIB_TCP_STATE_LISTEN, 700),
      row({127, 0, 0, 1}, 47822, {}, 0, MIB_TCP_STATE_LISTEN, SERVICE),
      row({127, 0, 0, 1}, 47823, {}, 0, MIB_TCP_STATE_LISTEN, 0),  // Wine: no owner named
  };
  auto h = control_port_holder(47820);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, STRANGER);
  EXPECT_EQ(h->user, "PC\\mallory");
  EXPECT_FALSE(h->privileged);
  EXPECT_EQ(port_taken_message(47820, "in use", h),
            "cannot start: 127.0.0.1:47820 is taken (in use) by pid 600 (user PC\\mallory), not by the service; "
            "stop that program first");
  h = control_port_holder(47821);  // the wildcard address; an account without a name gives its SID
  ASSERT_TRUE(h);
  EXPECT_EQ(h->pid, 700u);
  EXPECT_EQ(h->user, "S-1-5-21-9-9-9-1002");
  h = control_port_holder(47822);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->privileged);
  EXPECT_NE(port_taken_message(47822, "in use", h).find("by pid 500 \xE2\x80\x94 another Tovmira daemon is already"),
            std::string::npos);
  EXPECT_FALSE(control_port_holder(47823));
  EXPECT_FALSE(control_port_holder(47824));
}

std::size_t count_log(std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : log_history()) n += line.find(part) != std::string::npos;
  return n;
}

TEST(TcpOwnerWindows, WaitingConnectionsAreCappedPerUserSid) {
  testing::TempDataDir dir;
  std::atomic<bool> stop{false};
  auto l = tcp_listen_loopback(0, false, 128);
  ASSERT_TRUE(l);
  const uint16_t port = l->port();
  ControlServer server(std::move(*l), "tok", make_daemon_state(testing::idle_daemon_hooks(), stop));
  testing::TcpOwnerSeam seam;
  constexpr DWORD ALICE = 1100, ALICE_AGAIN = 1101, BOB = 1200;
  seam.tokens[ALICE] = token_of(false, "S-1-5-21-9-9-9-1001");
  seam.tokens[ALICE_AGAIN] = token_of(false, "S-1-5-21-9-9-9-1001");  // another process of hers
  seam.tokens[BOB] = token_of(false, "S-1-5-21-9-9-9-1002");
  NetAddress to;
  parse_ip_literal("127.0.0.1", to);
  to.port = port;
  std::vector<TcpStream> held;
  // A table of our own connections only: the system's table is slow to read under Wine, and a
  // waiting connection is dropped 3 s after it was taken.
  seam.rows = std::vector<TcpRowOwner>{};
  auto connect_as = [&](DWORD pid) {
    auto s = tcp_connect(to, 2s);
    ASSERT_TRUE(s) << s.error();
    seam.rows->push_back(row({127, 0, 0, 1}, s->local_address()->port, {127, 0, 0, 1}, port, MIB_TCP_STATE_ESTAB, pid));
    held.push_back(std::move(*s));
  };
  auto turns = [&] {
    for (int i = 0; i < 10; ++i) server.serve_turn(20ms);
  };
  for (std::size_t i = 0; i < CONTROL_PENDING_PER_USER - 1; ++i) connect_as(ALICE);
  connect_as(ALICE_AGAIN);
  turns();
  ASSERT_EQ(server.pending(), CONTROL_PENDING_PER_USER);
  const std::size_t notes = count_log("user S-1-5-21-9-9-9-1001 already has 8 connections waiting; one more refused");
  connect_as(ALICE_AGAIN);  // her ninth: refused
  connect_as(BOB);          // another user still gets in
  connect_as(BOB);
  turns();
  EXPECT_EQ(server.pending(), CONTROL_PENDING_PER_USER + 2);
  EXPECT_EQ(count_log("user S-1-5-21-9-9-9-1001 already has 8 connections waiting; one more refused"), notes + 1);
}

TEST(TcpOwnerWindows, TheCoreClientReachesTheServiceWhoseTokenItCannotOpen) {
  auto l = tcp_listen_loopback(0, false, 16);
  ASSERT_TRUE(l);
  const uint16_t port = l->port();
  std::string got;
  std::thread server([&] {
    for (int i = 0; i < 2; ++i) {
      auto s = l->accept(20s);
      if (!s || !s->is_open()) return;
      // The client reads the system's table before it sends: slow under Wine.
      uint8_t buf[256];
      for (;;) {
        auto r = s->read_some(buf, 10s);
        if (!r || r->status != ReadStatus::data) break;
        got.append(reinterpret_cast<const char*>(buf), r->n);
        if (got.back() == '\n') break;
      }
      (void)s->write_all({reinterpret_cast<const uint8_t*>("OK\n"), 3}, 1s);
    }
  });
  testing::TcpOwnerSeam seam;
  seam.owner_of_port[port] = SERVICE;
  seam.service = SERVICE;  // no token entry: the token cannot be opened
  const auto service = daemon_request_to({port, "tok"}, "status");
  seam.owner_of_port[port] = STRANGER;
  const auto stranger = daemon_request_to({port, "tok"}, "status");
  server.join();
  EXPECT_EQ(service.value_or(service.error()), "OK");
  EXPECT_TRUE(!stranger && control_port_not_ours(stranger.error())) << stranger.value_or("");
  EXPECT_EQ(got, "tok status\n");
}

}  // namespace
}  // namespace tovmira
