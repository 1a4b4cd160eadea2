// The control server against many silent connections (of another user, and at the cap), and
// its words on threads of their own at close.
#include "service/control_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "service/pairing.hpp"  // before the broker fake, which takes its runner type

#include "fakes/idle_daemon_hooks.hpp"
#include "fakes/memory_broker.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/log.hpp"
#include "service/control_client.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;

struct ServerRig {
  testing::TempDataDir dir;
  std::atomic<bool> stop{false};
  std::unique_ptr<ControlServer> server;
  uint16_t port = 0;
  ServerRig() {
    auto l = tcp_listen_loopback(0, false, 128);
    EXPECT_TRUE(l);
    port = l->port();
    server = std::make_unique<ControlServer>(std::move(*l), "tok", make_daemon_state(testing::idle_daemon_hooks(), stop));
  }
  void turns(int n) {
    for (int i = 0; i < n; ++i) server->serve_turn(20ms);
  }
};

std::size_t count_log(std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : log_history()) n += line.find(part) != std::string::npos;
  return n;
}

TEST(ControlServerLinux, OneUserCannotTakeTheOthersPlaces) {
  ServerRig rig;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here: the parent may hold locks of other threads.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fds[40];
    for (int& fd : fds) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(rig.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
    }
    (void)!write(ready[1], "r", 1);
    sleep(10);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  const std::size_t notes_before = count_log("connections waiting; one more refused");
  rig.turns(20);
  EXPECT_EQ(rig.server->pending(), CONTROL_PENDING_PER_USER);
  // 32 refused, one line about it.
  EXPECT_EQ(count_log("connections waiting; one more refused"), notes_before + 1);

  std::expected<std::string, std::string> reply;
  std::atomic<bool> done{false};
  std::thread client([&] {
    reply = daemon_request_to({rig.port, "tok"}, "datadir");
    done = true;
  });
  for (int i = 0; i < 200 && !done; ++i) rig.turns(1);
  client.join();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, rig.dir.path().string());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(ControlServerLinux, AtTheCapTheListenerIsNotWatched) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t need = 2 * CONTROL_PENDING_MAX + 100;
  if (lim.rlim_max < need) GTEST_SKIP() << "needs " << need << " open files";
  const rlimit old = lim;
  lim.rlim_cur = std::max(lim.rlim_cur, need);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  {
    ServerRig rig;
    NetAddress to;
    parse_ip_literal("127.0.0.1", to);
    to.port = rig.port;
    std::vector<TcpStream> silent;
    for (std::size_t i = 0; i < CONTROL_PENDING_MAX + 20; ++i) {
      auto s = tcp_connect(to, 2s);
      ASSERT_TRUE(s);
      silent.push_back(std::move(*s));
      if (i % 64 == 0) rig.server->serve_turn(0ms);
    }
    rig.turns(5);
    ASSERT_EQ(rig.server->pending(), CONTROL_PENDING_MAX);
    // Connections are still waiting in the backlog; a turn must wait, not spin.
    const auto t0 = std::chrono::steady_clock::now();
    rig.server->serve_turn(300ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
}

TEST(ControlServerLinux, CloseWaitsForTheWordsOnThreadsOfTheirOwn) {
  auto broker = std::make_shared<testing::MemoryBroker>();
  broker->unreachable = true;
  PairingSeams seams;
  seams.mqtt = broker->runner();
  seams.join_wait = 800ms;
  set_pairing_seams(seams);
  {
    ServerRig rig;
    std::expected<std::string, std::string> reply;
    std::atomic<bool> done{false};
    std::thread client([&] {
      reply = daemon_request_to({rig.port, "tok"}, "join R8WT-JC5N-B3VX");
      done = true;
    });
    // Until the request is read and handed to its thread.
    for (int i = 0; i < 100 && (i < 5 || rig.server->pending() > 0); ++i) rig.turns(1);
    ASSERT_FALSE(done.load());
    rig.server->close();
    // Nothing of the word's is left running: its reply went out before close returned.
    for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(done.load());
    client.join();
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->starts_with("ERR cannot reach the pairing server")) << *reply;
  }
  set_pairing_seams({});
}

}  // namespace
}  // namespace tovmira
