#include "service/control_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "foundations/text.hpp"
#include "platform/tcp_socket.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

// One connection: reads the request line, then does what the test says.
struct OneShotServer {
  TcpListener listener;
  std::string request;
  std::thread thread;

  template <class Reply>
  explicit OneShotServer(Reply reply) {
    auto l = tcp_listen_loopback(0);
    EXPECT_TRUE(l) << l.error();
    listener = std::move(*l);
    thread = std::thread([this, reply] {
      auto s = listener.accept(5s);
      if (!s || !s->is_open()) return;
      uint8_t buf[256];
      while (request.find('\n') == std::string::npos) {
        auto r = s->read_some(buf, 3s);
        if (!r || r->status != ReadStatus::data) break;
        request.append(reinterpret_cast<char*>(buf), r->n);
      }
      reply(*s);
    });
  }
  ~OneShotServer() { thread.join(); }
};

// The client talks only to a port the service holds; a system whose table names no owners
// (Wine's) cannot show that a listener of this test is privileged.
bool own_listener_counts_as_service() {
  auto l = tcp_listen_loopback(0);
  auto owners = tcp_listener_owners();
  if (!l || !owners) return false;
  return !control_listener_problem(*owners, l->port());
}

void send_text(TcpStream& s, std::string_view text) {
  (void)s.write_all({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 1s);
}

TEST(ControlClient, WholeReplyWithoutFinalLineFeed) {
  if (!own_listener_counts_as_service()) GTEST_SKIP() << "the table of listeners names no owners here";
  OneShotServer server([](TcpStream& s) { send_text(s, "version=1\nstate=stopped\n\n"); });
  auto r = daemon_request_to({server.listener.port(), "tok123"}, "logs 5");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "version=1\nstate=stopped\n");
  server.thread.join();
  server.thread = std::thread([] {});
  EXPECT_EQ(server.request, "tok123 logs 5\n");
}

TEST(ControlClient, EmptyReplyAndInvalidUtf8) {
  if (!own_listener_counts_as_service()) GTEST_SKIP() << "the table of listeners names no owners here";
  OneShotServer server([](TcpStream& s) { send_text(s, "a\xFF\n"); });
  auto r = daemon_request_to({server.listener.port(), "t"}, "peers");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "a\xEF\xBF\xBD");
}

// A reply the daemon never finishes is no reply: what arrived is not passed on.
TEST(ControlClient, UnfinishedReplyIsAnError) {
  if (!own_listener_counts_as_service()) GTEST_SKIP() << "the table of listeners names no owners here";
  OneShotServer server([](TcpStream& s) {
    send_text(s, "version=1\n");
    std::this_thread::sleep_for(CONTROL_REPLY_TIMEOUT + 500ms);
  });
  auto started = std::chrono::steady_clock::now();
  auto r = daemon_request_to({server.listener.port(), "t"}, "status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), strf("no complete reply from 127.0.0.1:{} within 5 s", server.listener.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, CONTROL_REPLY_TIMEOUT + 1s);
}

TEST(ControlClient, NothingListening) {
  uint16_t port;
  {
    auto l = tcp_listen_loopback(0);
    ASSERT_TRUE(l);
    port = l->port();
  }
  auto r = daemon_request_to({port, "t"}, "status");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind(strf("nothing answers on 127.0.0.1:{} (", port), 0), 0u) << r.error();
  EXPECT_EQ(r.error().back(), ')');
}

TEST(ControlClient, ListenerOwnerTable) {
  auto v4 = [](std::array<uint8_t, 4> a, uint16_t port, uint32_t uid) {
    TcpListenerOwner o;
    std::copy(a.begin(), a.end(), o.address.begin());
    o.port = port;
    o.uid = uid;
    return o;
  };
  auto v6 = [](std::array<uint8_t, 16> a, uint16_t port, uint32_t uid) {
    TcpListenerOwner o;
    o.v6 = true;
    o.address = a;
    o.port = port;
    o.uid = uid;
    return o;
  };
  const std::array<uint8_t, 16> any6{}, lo6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
      mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  struct Case {
    std::vector<TcpListenerOwner> rows;
    std::optional<uint32_t> refused_uid;
  } cases[] = {
      {{v4({127, 0, 0, 1}, 47820, 0)}, std::nullopt},
      {{v4({127, 0, 0, 1}, 47820, 65534)}, 65534},
      {{v4({0, 0, 0, 0}, 47820, 1000)}, 1000},
      {{v4({10, 0, 0, 1}, 47820, 1000), v4({127, 0, 0, 1}, 47820, 0)}, std::nullopt},
      {{v4({127, 0, 0, 1}, 47821, 1000), v4({127, 0, 0, 1}, 47820, 0)}, std::nullopt},
      {{v6(any6, 47820, 33), v4({127, 0, 0, 1}, 47820, 0)}, 33},
      {{v6(mapped, 47820, 34)}, 34},
      {{v6(lo6, 47820, 35)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto p = control_listener_problem(cases[i].rows, 47820);
    if (!cases[i].refused_uid) {
      EXPECT_FALSE(p) << i;
    } else {
      ASSERT_TRUE(p) << i;
      EXPECT_EQ(*p, strf("the control port is held by uid {}, not by the service", *cases[i].refused_uid));
    }
  }
}

TEST(ControlClient, OnlyTheSystemsServerEndGetsTheToken) {
  struct Case {
    std::optional<LoopbackPeer> peer;
    std::string problem;
  } cases[] = {
      {LoopbackPeer{0, true}, ""},
      {LoopbackPeer{1001, false}, "something else holds the control port 127.0.0.1:47820 (uid 1001, not the service); "
                                  "the token was not sent"},
      // A Windows holder that is not SYSTEM or an administrator: no uid to name.
      {LoopbackPeer{0, false}, "something else holds the control port 127.0.0.1:47820 (not the service); "
                               "the token was not sent"},
      {std::nullopt, "cannot tell what holds the control port 127.0.0.1:47820; the token was not sent"},
  };
  for (const auto& c : cases) {
    auto p = control_peer_problem(c.peer, 47820);
    EXPECT_EQ(p.value_or(""), c.problem);
  }
}

}  // namespace
}  // namespace tovmira
