// The client against a real mosquitto 2 on its own loopback port and config.
#include <gtest/gtest.h>

#include "engine/mqtt_client.hpp"
#include "fakes/mosquitto_fixture.hpp"
#include "fakes/mqtt_harness.hpp"
#include "foundations/text.hpp"
#include "platform/tls.hpp"

namespace tovmira {
namespace {

using namespace tovmira::testing;

Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

MqttConfig local(uint16_t port, std::string id, std::string will = "") {
  MqttConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.client_id = id;
  c.will_topic = will.empty() ? "net/k/p/" + id : will;
  return c;
}

std::string plain_listener(uint16_t port) { return strf("listener {} 127.0.0.1\n", port); }

class MqttMosquitto : public ::testing::Test {
 protected:
  void SetUp() override {
    port = free_port();
    broker = std::make_unique<Mosquitto>(dir, plain_listener(port), port);
    ASSERT_TRUE(broker->ok()) << broker->log();
  }
  TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<Mosquitto> broker;
};

TEST_F(MqttMosquitto, RetainedReachesLateSubscriberAndAnEmptyOneRemovesIt) {
  ClientRunner a(local(port, "a"));
  ASSERT_TRUE(a.wait_connected());
  a.cmds.send(MqttPublish{"net/k/p/a", S("presence-a"), true});
  std::this_thread::sleep_for(200ms);

  ClientRunner b(local(port, "b"), fast_hooks(), {MqttSubscribe{"net/k/p/+"}});
  ASSERT_TRUE(b.wait_connected());
  auto m = b.wait_message("net/k/p/a");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, S("presence-a"));

  a.cmds.send(MqttPublish{"net/k/p/a", {}, true});
  m = b.wait_message("net/k/p/a");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->payload.empty());

  ClientRunner c(local(port, "c"), fast_hooks(), {MqttSubscribe{"net/k/p/+"}});
  ASSERT_TRUE(c.wait_connected());
  EXPECT_FALSE(c.wait_message("net/k/p/a", 400ms));
}

TEST_F(MqttMosquitto, OwnPublishIsEchoed) {
  ClientRunner a(local(port, "a"), fast_hooks(), {MqttSubscribe{"net/k/p/+"}});
  ASSERT_TRUE(a.wait_connected());
  std::this_thread::sleep_for(100ms);  // SUBACK first
  a.cmds.send(MqttPublish{"net/k/p/a", S("me"), false});
  auto m = a.wait_message("net/k/p/a");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, S("me"));
}

TEST_F(MqttMosquitto, CleanStopClearsRetainedPresence) {
  ClientRunner watcher(local(port, "w"), fast_hooks(), {MqttSubscribe{"net/k/p/+"}});
  ASSERT_TRUE(watcher.wait_connected());
  {
    ClientRunner a(local(port, "a"));
    ASSERT_TRUE(a.wait_connected());
    a.cmds.send(MqttPublish{"net/k/p/a", S("here"), true});
    ASSERT_TRUE(watcher.wait_message("net/k/p/a"));
  }
  auto m = watcher.wait_message("net/k/p/a");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->payload.empty());
}

// Child side of the will test: runs a client until it is killed.
TEST(MqttWillChild, Run) {
  const char* port = getenv("TOVMIRA_MQTT_WILL_CHILD");
  if (!port) GTEST_SKIP() << "runs only as the child of MqttMosquitto.WillIsPublishedWhenTheClientIsKilled";
  ClientRunner kid(local(static_cast<uint16_t>(atoi(port)), "kid"));
  for (;;) {
    if (kid.wait_connected(1s)) kid.cmds.send(MqttPublish{"net/k/p/kid", S("alive"), true});
  }
}

TEST_F(MqttMosquitto, WillIsPublishedWhenTheClientIsKilled) {
  ClientRunner watcher(local(port, "w"), fast_hooks(), {MqttSubscribe{"net/k/p/+"}});
  ASSERT_TRUE(watcher.wait_connected());
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  pid_t kid = spawn({self, "--gtest_filter=MqttWillChild.Run"}, dir.file("kid.log"),
                    {strf("TOVMIRA_MQTT_WILL_CHILD={}", port)});
  ASSERT_GT(kid, 0);
  auto alive = watcher.wait_message("net/k/p/kid", 10s);
  if (!alive) end_process(kid, SIGKILL);
  ASSERT_TRUE(alive) << dir.read("kid.log");
  EXPECT_EQ(alive->payload, S("alive"));
  end_process(kid, SIGKILL);
  auto will = watcher.wait_message("net/k/p/kid", 5s);
  ASSERT_TRUE(will);
  EXPECT_TRUE(will->payload.empty());
}

TEST_F(MqttMosquitto, BrokerRestartIsFollowedByReconnectAndResubscribe) {
  auto hooks = fast_hooks();
  hooks.timings.backoff_unit = 100ms;
  ClientRunner a(local(port, "a"), hooks, {MqttSubscribe{"net/k/p/+"}});
  ASSERT_TRUE(a.wait_connected());
  broker->stop();
  auto why = a.wait_disconnected();
  ASSERT_TRUE(why);
  EXPECT_EQ(*why, "broker closed the connection");
  ASSERT_TRUE(broker->start()) << broker->log();
  ASSERT_TRUE(a.wait_connected(10s));
  std::this_thread::sleep_for(200ms);
  ClientRunner b(local(port, "b"));
  ASSERT_TRUE(b.wait_connected());
  b.cmds.send(MqttPublish{"net/k/p/b", S("after restart"), false});
  auto m = a.wait_message("net/k/p/b");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, S("after restart"));
}

TEST(MqttMosquittoAuth, PasswordFileRefusesABadPassword) {
  TempDir dir;
  ASSERT_EQ(run_tool({"mosquitto_passwd", "-b", "-c", dir.file("passwd"), "alice", "right"}), 0);
  uint16_t port = free_port();
  Mosquitto broker(dir, strf("{}allow_anonymous false\npassword_file {}\n", plain_listener(port), dir.file("passwd")), port);
  ASSERT_TRUE(broker.ok()) << broker.log();
  auto cfg = local(port, "a");
  cfg.user = "alice";
  cfg.pass = "wrong";
  {
    ClientRunner bad(cfg);
    auto why = bad.wait_disconnected();
    ASSERT_TRUE(why);
    EXPECT_EQ(*why, "MQTT broker: not authorized (check user/password, and that the broker ACL allows the topic) (code 5)");
  }
  cfg.pass = "right";
  ClientRunner good(cfg);
  EXPECT_TRUE(good.wait_connected());
}

TEST(MqttMosquittoAuth, DynamicSecurityRefusesASubscription) {
  TempDir dir;
  ASSERT_EQ(run_tool({"mosquitto_ctrl", "dynsec", "init", dir.file("dynsec.json"), "admin", "adminpw"}), 0);
  uint16_t port = free_port();
  Mosquitto broker(dir,
                   strf("{}plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\n"
                        "plugin_opt_config_file {}\n",
                        plain_listener(port), dir.file("dynsec.json")),
                   port);
  ASSERT_TRUE(broker.ok()) << broker.log();
  // A client with no roles: the default access list refuses its subscriptions.
  ASSERT_EQ(run_tool({"mosquitto_ctrl", "-h", "127.0.0.1", "-p", std::to_string(port), "-u", "admin", "-P",
                      "adminpw", "dynsec", "createClient", "bob", "-p", "bobpw"}),
            0);
  auto cfg = local(port, "bob");
  cfg.user = "bob";
  cfg.pass = "bobpw";
  ClientRunner bob(cfg, fast_hooks(), {MqttSubscribe{"net/k/p/+"}});
  ASSERT_TRUE(bob.wait_connected());
  EXPECT_EQ(bob.wait_disconnected(),
            "MQTT broker: not allowed to subscribe to 'net/k/p/+' (check the broker ACL, e.g. "
            "`pattern readwrite net/#`)");
}

// One broker, four TLS listeners: a good certificate, one for other names, an expired one.
class MqttMosquittoTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    auto d = [](const std::string& f) { return dir->file(f); };
    auto ok = [](int rc) { return rc == 0; };
    bool made =
        // The CA signs with RSA, whose signatures have one length: Wine's chain check refuses an
        // ECDSA signature with an r or s shorter than 32 bytes ("certificate signature failure"),
        // one signature in about 128, and these are made at every run.
        ok(run_tool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d("ca.key"), "-out",
                     d("ca.crt"), "-subj", "/CN=tovmira test CA", "-days", "2"})) &&
        ok(run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     d("srv.key"), "-out", d("srv.csr"), "-subj", "/CN=broker"}));
    dir->write("good.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    dir->write("other.ext", "subjectAltName=DNS:other.test,IP:127.0.0.2\n");
    for (auto [name, days] : {std::pair{"good", "2"}, {"other", "2"}, {"expired", "0"}}) {
      std::string ext = std::string(name) == "other" ? "other.ext" : "good.ext";
      made = made && ok(run_tool({"openssl", "x509", "-req", "-in", d("srv.csr"), "-CA", d("ca.crt"), "-CAkey",
                                  d("ca.key"), "-CAcreateserial", "-out", d(std::string(name) + ".crt"), "-days",
                                  days, "-extfile", d(ext)}));
    }
    ASSERT_TRUE(made);
    std::string conf;
    const auto picked = free_ports(3);
    std::size_t next = 0;
    for (auto* name : {"good", "other", "expired"}) {
      uint16_t p = picked[next++];
      ports[name] = p;
      conf += strf("listener {} 127.0.0.1\ncafile {}\ncertfile {}\nkeyfile {}\n", p, d("ca.crt"),
                   d(std::string(name) + ".crt"), d("srv.key"));
    }
    std::this_thread::sleep_for(1100ms);  // the expired certificate's one second runs out
    broker = new Mosquitto(*dir, conf, ports["good"]);
    ASSERT_TRUE(broker->ok()) << broker->log();
    for (auto& [name, p] : ports) ASSERT_TRUE(port_open(p)) << name;
    ca_pem = dir->read("ca.crt");
  }
  static void TearDownTestSuite() {
    delete broker;
    delete dir;
  }
  static MqttConfig tls(const std::string& listener, std::string host, bool verify) {
    MqttConfig c = local(ports[listener], "t");
    c.host = std::move(host);
    c.tls = true;
    c.verify = verify;
    return c;
  }
  static MqttClientHooks with_ca() {
    auto h = fast_hooks();
    h.test_extra_roots_pem = ca_pem;
    return h;
  }
  static inline TempDir* dir = nullptr;
  static inline Mosquitto* broker = nullptr;
  static inline std::map<std::string, uint16_t> ports;
  static inline std::string ca_pem;
};

TEST_F(MqttMosquittoTls, CheckingOffConnectsEvenToAnExpiredCertificate) {
  for (auto* l : {"good", "expired", "other"}) {
    ClientRunner c(tls(l, "127.0.0.1", false), fast_hooks(), {MqttSubscribe{"t/+"}});
    ASSERT_TRUE(c.wait_connected()) << l;
    std::this_thread::sleep_for(100ms);
    c.cmds.send(MqttPublish{"t/1", S("over tls"), false});
    auto m = c.wait_message("t/1");
    ASSERT_TRUE(m) << l;
    EXPECT_EQ(m->payload, S("over tls"));
  }
}

TEST_F(MqttMosquittoTls, BuiltInRootsDoNotTrustTheTestCa) {
  ClientRunner c(tls("good", "localhost", true));
  EXPECT_EQ(c.wait_disconnected(),
              std::string("certificate verify failed: self-signed certificate in certificate chain"));
}

TEST_F(MqttMosquittoTls, TestCaPassedInConnectsByNameAndByAddress) {
  for (auto* host : {"localhost", "127.0.0.1"}) {
    ClientRunner c(tls("good", host, true), with_ca());
    EXPECT_TRUE(c.wait_connected()) << host << ": " << (c.held.empty() ? "" : std::get<MqttDisconnected>(c.held[0]).text);
  }
}

TEST_F(MqttMosquittoTls, NameAndAddressMismatchesFail) {
  struct Case {
    const char* listener;
    const char* host;
    std::string text;  // as text, so a failure prints it (gtest shows a char pointer as an address)
  } cases[] = {{"other", "localhost", "certificate verify failed: hostname mismatch"},
               {"other", "127.0.0.1", "certificate verify failed: IP address mismatch"},
               {"expired", "localhost", "certificate verify failed: certificate has expired"}};
  for (const auto& k : cases) {
    ClientRunner c(tls(k.listener, k.host, true), with_ca());
    EXPECT_EQ(c.wait_disconnected(), k.text) << k.listener << " " << k.host;
  }
}

// TLS 1.2 only: openssl s_server's status page names the version agreed.
pid_t start_tls12_server(uint16_t port, const TempDir& dir) {
  pid_t srv = spawn({"openssl", "s_server", "-tls1_2", "-www", "-accept", strf("127.0.0.1:{}", port), "-cert",
                     dir.file("good.crt"), "-key", dir.file("srv.key")},
                    dir.file("s_server.log"));
  for (int i = 0; i < 100 && srv > 0 && !port_open(port); ++i) std::this_thread::sleep_for(50ms);
  return srv;
}

TEST_F(MqttMosquittoTls, Tls12ServerWithAndWithoutChecking) {
  uint16_t port = free_port();
  pid_t srv = start_tls12_server(port, *dir);
  ASSERT_GT(srv, 0);
  for (bool verify : {true, false}) {
    std::string page = tls_status_page(port, "localhost", verify, verify ? ca_pem : "");
    EXPECT_NE(page.find("TLSv1.2"), std::string::npos) << verify << ": " << page.substr(0, 200);
  }
  EXPECT_EQ(tls_status_page(port, "localhost", true, ""),
            "handshake: certificate verify failed: unable to get local issuer certificate");
  end_process(srv);
}

// The same broker for the Windows build's client under Wine: set TOVMIRA_WINE_TESTS_EXE to
// build/windows/tovmira_tests.exe (and WINEPREFIX) to run it.
TEST_F(MqttMosquittoTls, WindowsClientUnderWine) {
  const char* exe = getenv("TOVMIRA_WINE_TESTS_EXE");
  if (!exe) GTEST_SKIP() << "TOVMIRA_WINE_TESTS_EXE not set";
  uint16_t tls12 = free_port();
  pid_t srv = start_tls12_server(tls12, *dir);
  ASSERT_GT(srv, 0);
  pid_t pid = spawn({"/usr/lib/wine/wine64", exe, "--gtest_filter=MqttTlsBroker.*"}, dir->file("wine.log"),
                    {strf("TOVMIRA_TEST_TLS_BROKER={},{},{}", ports["good"], ports["other"], ports["expired"]),
                     "TOVMIRA_TEST_TLS_CA=" + ca_pem, strf("TOVMIRA_TEST_TLS12_PORT={}", tls12), "WINEDEBUG=-all"});
  ASSERT_GT(pid, 0);
  int st = 0;
  waitpid(pid, &st, 0);
  end_process(srv);
  std::string log = dir->read("wine.log");
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << log;
  EXPECT_NE(log.find("[  PASSED  ] 2 tests"), std::string::npos) << log;
}

TEST(MqttTlsRoots, BuiltInRootsAreCompiledIn) { EXPECT_GT(builtin_root_count(), 100u); }

}  // namespace
}  // namespace tovmira
