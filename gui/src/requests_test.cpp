#include "requests.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "fakes/temp_data_dir.hpp"
#include "platform/system_words.hpp"
#include "platform/tcp_socket.hpp"

namespace tovmira {
namespace {

// One connection: records the request line, answers `reply` bytes, closes.
class OneShotServer {
 public:
  explicit OneShotServer(std::string reply, bool answer = true) {
    auto l = tcp_listen_loopback(0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      auto s = listener_.accept(std::chrono::seconds(5));
      if (!s || !s->is_open()) return;
      uint8_t buf[4096];
      while (line_.find('\n') == std::string::npos) {
        auto r = s->read_some(buf, std::chrono::seconds(5));
        if (!r || r->status != ReadStatus::data) break;
        line_.append(reinterpret_cast<char*>(buf), r->n);
      }
      if (answer) {
        std::size_t at = 0;
        while (at < reply.size()) {
          const std::size_t n = std::min<std::size_t>(1 << 20, reply.size() - at);
          if (!s->write_all({reinterpret_cast<const uint8_t*>(reply.data() + at), n}, std::chrono::seconds(10)))
            break;
          at += n;
        }
      }
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::string line() {
    if (thread_.joinable()) thread_.join();
    return line_;
  }

 private:
  TcpListener listener_;
  std::thread thread_;
  std::string line_;
};

// Takes one request and holds the connection without an answer until released.
class HangingServer {
 public:
  HangingServer() {
    auto l = tcp_listen_loopback(0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      auto s = listener_.accept(std::chrono::seconds(5));
      if (!s || !s->is_open()) return;
      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  ~HangingServer() {
    released_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return listener_.port(); }

 private:
  TcpListener listener_;
  std::thread thread_;
  std::atomic<bool> released_{false};
};

// A loopback port that was free a moment ago, with nothing listening on it now.
std::optional<uint16_t> unused_port() {
  auto l = tcp_listen_loopback(0);
  if (!l) return std::nullopt;
  return l->port();
}

TrayControlTarget target_for(const testing::TempDataDir& dir, uint16_t port) {
  TrayControlTarget t;
  t.token_dir = dir.path().string();
  t.port = port;
  return t;
}

TEST(ControlRequest, RepliesAndTheirResults) {
  struct Case {
    std::string reply;
    bool ok;
    std::string text;
  } cases[] = {
      {"OK\n", true, "OK"},
      {"OK\n\n\n", true, "OK"},
      {"OK\r\n", true, "OK\r"},
      {"ERR", true, "ERR"},
      {"ERR ", false, ""},
      {"ERR bad token\n", false, "bad token"},
      {"ERR busy (starting)\n", false, "busy (starting)"},
      {"", true, ""},
      {"\n", true, ""},
      {"state=connected\nip=10.0.0.1\n", true, "state=connected\nip=10.0.0.1"},
      {"\xff\xfe\n", false, "stream did not contain valid UTF-8"},
  };
  testing::TempDataDir dir;
  dir.write("ipc.token", "  abc123\n");
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    auto r = control_request_to(target_for(dir, server.port()), "status", "");
    ASSERT_EQ(r.has_value(), c.ok) << c.reply;
    EXPECT_EQ(c.ok ? *r : r.error(), c.text) << c.reply;
    EXPECT_EQ(server.line(), "abc123 status \n");
  }
}

TEST(ControlRequest, SendsWordAndArgument) {
  testing::TempDataDir dir;
  dir.write("ipc.token", "tok");
  OneShotServer server("OK\n");
  EXPECT_TRUE(control_request_to(target_for(dir, server.port()), "logs", "500"));
  EXPECT_EQ(server.line(), "tok logs 500\n");
}

TEST(ControlRequest, TheTraysEndEndsAWaitingRequestAndStartsNone) {
  testing::TempDataDir dir;
  dir.write("ipc.token", "tok");
  std::atomic<bool> ending{false};
  {
    HangingServer server;
    TrayControlTarget t = target_for(dir, server.port());
    t.ending = &ending;
    std::thread end_soon([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ending = true;
    });
    const auto from = std::chrono::steady_clock::now();
    auto r = control_request_to(t, "pair-create", "");
    const auto took = std::chrono::steady_clock::now() - from;
    end_soon.join();
    EXPECT_EQ(r, std::unexpected(std::string(TRAY_ENDING)));
    EXPECT_LT(took, std::chrono::milliseconds(800));
  }
  // Once ended, a request fails before connecting (nothing listens: a try would say "not running").
  auto port = unused_port();
  ASSERT_TRUE(port);
  TrayControlTarget t = target_for(dir, *port);
  t.ending = &ending;
  EXPECT_EQ(control_request_to(t, "status", ""), std::unexpected(std::string(TRAY_ENDING)));
}

TEST(ControlRequest, NoTokenMeansNotRunningWithoutConnecting) {
  testing::TempDataDir dir;
  OneShotServer server("OK\n", false);
  auto r = control_request_to(target_for(dir, server.port()), "status", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "service not running");
  // Unblock the server's accept with a connection of our own.
  auto c = tcp_connect(NetAddress{false, {127, 0, 0, 1}, server.port()}, std::chrono::seconds(1));
  ASSERT_TRUE(c);
  c->close();
  EXPECT_EQ(server.line(), "");
}

TEST(ControlRequest, NothingListeningMeansNotRunning) {
  testing::TempDataDir dir;
  dir.write("ipc.token", "tok");
  const auto port = unused_port();
  ASSERT_TRUE(port);
  auto r = control_request_to(target_for(dir, *port), "status", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "service not running");
}

TEST(ControlRequest, OversizeReplyFails) {
  testing::TempDataDir dir;
  dir.write("ipc.token", "tok");
  OneShotServer server(std::string(CONTROL_REPLY_MAX + 10, 'a'));
  auto r = control_request_to(target_for(dir, server.port()), "logs", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reply too long");
}

TEST(ControlRequest, ReplyOfExactlyTheLimitIsAccepted) {
  testing::TempDataDir dir;
  dir.write("ipc.token", "tok");
  OneShotServer server(std::string(CONTROL_REPLY_MAX, 'a'));
  auto r = control_request_to(target_for(dir, server.port()), "logs", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), CONTROL_REPLY_MAX);
}

TEST(ControlRequest, ListenerOfAnotherUserNeverGetsTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  testing::TempDataDir dir;
  dir.write("ipc.token", "secret-token");
  const auto port = unused_port();
  ASSERT_TRUE(port);
  const std::string log = (dir.path() / "heard").string();
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1'," + std::to_string(*port) + ")); s.listen(4)\n"
      "open(sys.argv[1]+'.ready','w').close()\n"
      "c,_=s.accept(); c.settimeout(3)\n"
      "try: d=c.recv(4096)\n"
      "except Exception: d=b''\n"
      "open(sys.argv[1],'wb').write(d)\n";
  ::chmod(dir.path().c_str(), 0777);
  const std::string script_file = (dir.path() / "listener.py").string();
  dir.write("listener.py", script);
  const std::string run = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " + script_file +
                          " " + log + " &";
  ASSERT_EQ(::system(run.c_str()), 0);
  for (int i = 0; i < 200 && !std::filesystem::exists(log + ".ready"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(log + ".ready"));
  auto r = control_request_to(target_for(dir, *port), "status", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "service not running");
  for (int i = 0; i < 250 && !std::filesystem::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(dir.read("heard"), "");
}

// The request as an ordinary user (nobody) outside the token's group, in a child process.
std::string request_as_nobody(const TrayControlTarget& t) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = "could not become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto r = control_request_to(t, "setcfg", "YQ==");
      out = r ? "ok " + *r : r.error();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

TEST(ControlRequest, AnUnreadableTokenOfARunningServiceIsNotAnAbsentService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a request as another user";
  testing::TempDataDir dir;
  dir.write("ipc.token", "secret-token");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir.path() / "ipc.token").c_str(), 0640);
  {
    HangingServer server;  // the port answers
    EXPECT_EQ(request_as_nobody(target_for(dir, server.port())), token_unreadable_text());
  }
  auto port = unused_port();
  ASSERT_TRUE(port);
  EXPECT_EQ(request_as_nobody(target_for(dir, *port)), SERVICE_NOT_RUNNING);
}

TEST(Base64Standard, Vectors) {
  EXPECT_EQ(base64_encode_standard("abc"), "YWJj");
  EXPECT_EQ(base64_encode_standard("ab"), "YWI=");
  EXPECT_EQ(base64_encode_standard("\xfb\xff"), "+/8=");
}

// A scripted control port for the worker's routing.
struct Script {
  static inline std::vector<std::string> calls;
  static inline std::map<std::string, TrayResult> answers;
  static TrayResult control(std::string_view word, std::string_view arg) {
    calls.push_back(std::string(word) + " " + std::string(arg));
    auto it = answers.find(std::string(word));
    if (it == answers.end()) return std::string("OK");
    return it->second;
  }
  static void reset(std::map<std::string, TrayResult> a) {
    calls.clear();
    answers = std::move(a);
  }
};

TrayResult err(const char* t) { return std::unexpected(std::string(t)); }

TEST(RequestWorker, CodeRouting) {
  struct Case {
    uint8_t code;
    std::string_view word;
    std::string arg;
    std::map<std::string, TrayResult> answers;
    std::vector<std::string> calls;
    TrayResult result;
    bool peers;
  } cases[] = {
      {req::status, "status", "", {{"status", std::string("state=stopped")}, {"peers", std::string("a\tb")}},
       {"status ", "peers "}, std::string("state=stopped"), true},
      {req::status, "status", "", {{"status", err("service not running")}}, {"status "}, err("service not running"), false},
      {req::status, "status", "", {{"peers", err("x")}}, {"status ", "peers "}, std::string("OK"), false},
      {req::setcfg_start, "setcfg", "YQ==", {}, {"setcfg YQ==", "start "}, std::string("OK"), false},
      {req::setcfg_start, "setcfg", "YQ==", {{"setcfg", err("bad config")}}, {"setcfg YQ=="}, err("bad config"), false},
      // The save restarts a running network itself; its start then finds one under way.
      {req::setcfg_start, "setcfg", "YQ==", {{"start", err("busy (starting)")}}, {"setcfg YQ==", "start "},
       std::string("OK"), false},
      {req::setcfg_start, "setcfg", "YQ==", {{"start", err("busy (stopping)")}}, {"setcfg YQ==", "start "},
       err("busy (stopping)"), false},
      {req::start, "start", "", {{"start", err("busy (starting)")}}, {"start "}, err("busy (starting)"), false},
      {req::pair_create, "pair-create", "", {{"pair-create", err("service not running")}}, {"pair-create "},
       err("short codes are kept alive by the service: start it first (Connect), or use the long code"), false},
      {req::logs, "logs", "500", {}, {"logs 500"}, std::string("OK"), false},
      // A running service behind an unreadable token: never a save behind its back.
      {req::setcfg, "setcfg", "YQ==", {{"setcfg", err(token_unreadable_text().data())}}, {"setcfg YQ=="},
       err(token_unreadable_text().data()), false},
      {req::setcfg_start, "setcfg", "YQ==", {{"setcfg", err(token_unreadable_text().data())}}, {"setcfg YQ=="},
       err(token_unreadable_text().data()), false},
  };
  for (const auto& c : cases) {
    Script::reset(c.answers);
    TrayReply r = perform_request(TrayRequest{c.code, c.word, c.arg, 7}, &Script::control);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.id, 7u);
    EXPECT_EQ(Script::calls, c.calls) << int(c.code);
    EXPECT_EQ(r.result, c.result) << int(c.code);
    EXPECT_EQ(r.peers.has_value(), c.peers) << int(c.code);
  }
}

TEST(RequestWorker, StartServiceNeverTouchesTheControlPort) {
  Script::reset({});
  TrayReply r = perform_request(TrayRequest{req::start_service, "", "", 1}, &Script::control);
  EXPECT_TRUE(Script::calls.empty());
}

// Requests that see the end give up; a run of another program does not, and is left behind.
std::atomic<bool> workers_ending{false};
TrayResult waits_for_the_end(std::string_view, std::string_view) {
  while (!workers_ending) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return std::unexpected(std::string(TRAY_ENDING));
}
TrayResult ignores_the_end(std::string_view, std::string_view) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return std::string("OK");
}

TEST(RequestWorkers, FinishJoinsWithinTheBound) {
  for (ControlFn control : {&waits_for_the_end, &ignores_the_end}) {
    workers_ending = false;
    auto poll = make_channel<TrayRequest>();
    auto action = make_channel<TrayRequest>();
    auto replies = make_channel<TrayReply>();
    RequestWorkers workers({action, poll}, replies, control, workers_ending);
    action->send(TrayRequest{req::pair_create, "pair-create", "", 1});
    action->send(TrayRequest{req::invite, "invite", "", 2});  // queued behind it
    poll->send(TrayRequest{req::status, "status", "", 3});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto from = std::chrono::steady_clock::now();
    const bool joined = workers.finish(from + std::chrono::milliseconds(500));
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_EQ(joined, control == &waits_for_the_end);
    EXPECT_LT(took, std::chrono::milliseconds(700));
    EXPECT_TRUE(workers_ending);
  }
}

TEST(RequestWorker, EndsWhenItsQueueCloses) {
  auto requests = make_channel<TrayRequest>();
  auto replies = make_channel<TrayReply>();
  Script::reset({});
  std::thread t([&] { request_worker(requests, replies, &Script::control); });
  requests->send(TrayRequest{req::logs, "logs", "500", 3});
  auto reply = replies->recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, 3u);
  requests->close();
  t.join();
}

}  // namespace
}  // namespace tovmira
