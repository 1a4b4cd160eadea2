// Two whole networks in one process: fake adapters, real UDP on this machine, a real mosquitto
// on 127.0.0.1. They find each other through the broker, open a direct path with probes and
// carry frames both ways.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/network.hpp"
#include "fakes/fake_network_host.hpp"
#include "platform/env.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

uint16_t free_port() {
  auto s = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  return s ? *s->local_port() : 18999;
}

class Broker {
 public:
  Broker() {
    dir_ = fs::temp_directory_path() / ("tvm-net-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    port = free_port();
    std::ofstream(dir_ / "m.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    start();
  }
  ~Broker() {
    stop();
    unset_env("TOVMIRA_DIR");
    fs::remove_all(dir_);
  }
  void start() {
    std::string conf = (dir_ / "m.conf").string();
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execlp("mosquitto", "mosquitto", "-c", conf.c_str(), (char*)nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(300ms);
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  fs::path dir() const { return dir_; }
  uint16_t port = 0;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

struct Net {
  std::shared_ptr<fakes::FakeNetworkHost> host = std::make_shared<fakes::FakeNetworkHost>();
  std::optional<NetworkSession> session;
};

Config config_for(const Broker& b, const std::string& name, const std::string& secret = "in-process") {
  Config cfg;
  cfg["secret"] = secret;
  cfg["topic"] = "unit/room";
  cfg["mqtt"] = "127.0.0.1:" + std::to_string(b.port);
  cfg["mqtt_tls"] = "false";
  cfg["stun"] = "off";
  cfg["nat_check"] = "off";
  cfg["turn"] = "off";
  cfg["voice"] = "off";
  cfg["name"] = name;
  return cfg;
}

// Each network its own data folder, so each gets its own node.id.
void start_net(Net& n, const Config& cfg, const fs::path& dir) {
  fs::create_directories(dir);
  set_env("TOVMIRA_DIR", dir.string());
  auto s = network_start_on(cfg, n.host);
  ASSERT_TRUE(s) << s.error();
  n.session = std::move(*s);
}

bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

std::shared_ptr<Peer> only_peer(const Net& n) {
  auto peers = peer_snapshot(n.session->shared->peers);
  return peers.size() == 1 ? peers[0] : nullptr;
}

bool has_direct(const Net& n) {
  auto p = only_peer(n);
  if (!p) return false;
  std::lock_guard lock(p->link_mu);
  return p->link.direct.has_value();
}

std::vector<uint8_t> frame(uint8_t dst0, uint8_t tag) {
  std::vector<uint8_t> f(64, tag);
  for (int i = 0; i < 6; ++i) f[i] = dst0;
  f[6] = 0x02;
  f[11] = tag;
  f[12] = 0x08;
  f[13] = 0x06;
  return f;
}

TEST(NetworkInProcess, TwoDevicesMeetAndCarryFrames) {
  Broker broker;
  Net a, b;
  start_net(a, config_for(broker, "alpha"), broker.dir() / "a");
  start_net(b, config_for(broker, "beta"), broker.dir() / "b");

  ASSERT_TRUE(wait_for([&] { return only_peer(a) && only_peer(b); }, 10s));
  EXPECT_EQ(peer_info_clone(*only_peer(a)).name, "beta");
  auto local = local_ipv4();
  if (!local || !is_private_ipv4(*local)) {
    // Public candidates are for punch rounds; on such a machine give both a path to start from,
    // which the keepalive probes then hold.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto p = only_peer(*from);
      std::lock_guard lock(p->link_mu);
      p->link.direct = Endpoint{*parse_ipv4("127.0.0.1"), *to->session->shared->socket.local_port()};
      p->link.last_direct_ms = from->session->shared->now_ms();
    }
  }
  ASSERT_TRUE(wait_for([&] { return has_direct(a) && has_direct(b); }, 10s));
  // The keepalive probes hold the path and measure it.
  std::this_thread::sleep_for(6500ms);
  EXPECT_TRUE(has_direct(a) && has_direct(b));
  ASSERT_TRUE(wait_for([&] { return status_snapshot(*a.session->status).broker_echo_ok; }, 10s));
  EXPECT_TRUE(status_snapshot(*a.session->status).mqtt_connected);

  auto bcast = frame(0xff, 1);
  a.host->tap.outgoing->send(bcast);
  auto got = b.host->tap.delivered->recv_for(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bcast);
  auto back = frame(0x02, 2);
  b.host->tap.outgoing->send(back);
  got = a.host->tap.delivered->recv_for(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, back);

  // A clean stop empties the retained presence: the other side drops the peer once its path
  // has been silent for longer than a keepalive round.
  network_stop(std::move(*b.session));
  b.session.reset();
  EXPECT_TRUE(wait_for([&] { return peer_snapshot(a.session->shared->peers).empty(); }, 10s));
  network_stop(std::move(*a.session));
  a.session.reset();
}

TEST(NetworkInProcess, AnotherSecretStaysInvisible) {
  Broker broker;
  Net a, b;
  start_net(a, config_for(broker, "alpha"), broker.dir() / "a");
  start_net(b, config_for(broker, "beta", "other-secret"), broker.dir() / "b");
  ASSERT_TRUE(wait_for([&] { return status_snapshot(*b.session->status).broker_echo_ok; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(peer_snapshot(a.session->shared->peers).empty());
  EXPECT_TRUE(peer_snapshot(b.session->shared->peers).empty());
  network_stop(std::move(*a.session));
  network_stop(std::move(*b.session));
}

}  // namespace
}  // namespace tovmira
