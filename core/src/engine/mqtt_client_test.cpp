// The client against a scripted broker on 127.0.0.1: exact bytes both ways.
#include "engine/mqtt_client.hpp"

#include <gtest/gtest.h>

#include "fakes/mqtt_harness.hpp"

namespace tovmira {
namespace {

using namespace tovmira::testing;

Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MqttClient, ConnectBytesAndSubscriptionsAfterConnack) {
  FakeBroker broker;
  auto cfg = broker.config();
  cfg.user = "alice";
  cfg.pass = "pw";
  ClientRunner client(cfg, fast_hooks(), {MqttSubscribe{"net/abc/p/+"}, MqttSubscribe{"net/abc/x"}});
  auto c = broker.accept();
  ASSERT_TRUE(c);
  auto connect = c->raw();
  ASSERT_TRUE(connect);
  EXPECT_EQ(*connect, mqtt_encode_connect(cfg));
  EXPECT_EQ((*connect)[9], 0xE6);
  // Nothing is subscribed before the CONNACK.
  EXPECT_FALSE(c->packet(150ms));
  c->send({0x20, 2, 0, 0});
  EXPECT_EQ(c->raw(), mqtt_encode_subscribe(1, "net/abc/p/+"));
  EXPECT_EQ(c->raw(), mqtt_encode_subscribe(2, "net/abc/x"));
  EXPECT_TRUE(client.wait_connected());
  client.cmds.send(MqttSubscribe{"late"});
  EXPECT_EQ(c->raw(), mqtt_encode_subscribe(3, "late"));
  client.cmds.send(MqttPublish{"net/abc/p/dev1", S("hello"), true});
  EXPECT_EQ(c->raw(), mqtt_encode_publish("net/abc/p/dev1", S("hello"), true));
  c->send({0x90, 3, 0, 1, 0});  // SUBACK granting QoS 0 is fine
  EXPECT_FALSE(client.wait_disconnected(200ms));
}

TEST(MqttClient, PacketsSplitAcrossReadsAndSeveralInOneRead) {
  FakeBroker broker;
  ClientRunner client(broker.config());
  auto c = broker.accept();
  ASSERT_TRUE(c && c->packet());
  Bytes burst = {0x20, 2, 0, 0};
  for (auto p : {mqtt_encode_publish("t/1", S("a"), false), mqtt_encode_publish("t/2", S("b"), true)})
    burst.insert(burst.end(), p.begin(), p.end());
  ASSERT_TRUE(c->send(burst));
  EXPECT_TRUE(client.wait_connected());
  auto m1 = client.wait_message("t/1");
  auto m2 = client.wait_message("t/2");
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(m1->payload, S("a"));
  EXPECT_EQ(m2->payload, S("b"));
  // One packet dribbled out over several reads.
  Bytes slow = mqtt_encode_publish("t/3", Bytes(500, 9), false);
  for (std::size_t at = 0; at < slow.size(); at += 100) {
    ASSERT_TRUE(c->send(Bytes(slow.begin() + at, slow.begin() + std::min(at + 100, slow.size()))));
    std::this_thread::sleep_for(30ms);
  }
  auto m3 = client.wait_message("t/3");
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->payload, Bytes(500, 9));
}

TEST(MqttClient, RefusedConnacks) {
  struct Case {
    Bytes connack;
    std::string text;
  } cases[] = {
      {{0x20, 1, 0}, "MQTT broker: connection refused (code 255)"},
      {{0x20, 2, 0, 4}, "MQTT broker: bad user name or password (code 4)"},
      {{0x20, 2, 0, 5},
       "MQTT broker: not authorized (check user/password, and that the broker ACL allows the topic) (code 5)"},
      {{0x20, 2, 0, 3}, "MQTT broker: connection refused (code 3)"},
  };
  for (const auto& k : cases) {
    FakeBroker broker;
    ClientRunner client(broker.config());
    auto c = broker.accept();
    ASSERT_TRUE(c && c->packet());
    c->send(k.connack);
    EXPECT_EQ(client.wait_disconnected(), k.text);
  }
}

TEST(MqttClient, SubackRefusalNamesTheAccessList) {
  FakeBroker broker;
  ClientRunner client(broker.config(), fast_hooks(), {MqttSubscribe{"net/abc/p/+"}});
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->packet());  // SUBSCRIBE
  ASSERT_TRUE(client.wait_connected());
  c->send({0x90, 3, 0, 1, 0x80});
  EXPECT_EQ(client.wait_disconnected(),
            "MQTT broker: not allowed to subscribe to 'net/abc/p/+' (check the broker ACL, e.g. "
            "`pattern readwrite net/#`)");
}

TEST(MqttClient, Qos1PublishIsAcknowledged) {
  FakeBroker broker;
  ClientRunner client(broker.config());
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c && client.wait_connected());
  c->send({0x32, 8, 0, 1, 't', 0x12, 0x34, 'p', 'a', 'y'});
  EXPECT_EQ(c->raw(), (Bytes{0x40, 2, 0x12, 0x34}));
  auto m = client.wait_message("t");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, S("pay"));
}

TEST(MqttClient, PublishWhileAwaitingConnackIsDropped) {
  FakeBroker broker;
  ClientRunner client(broker.config());
  auto c = broker.accept();
  ASSERT_TRUE(c && c->packet());
  client.cmds.send(MqttPublish{"early", S("x"), false});
  std::this_thread::sleep_for(150ms);  // several passes
  c->send({0x20, 2, 0, 0});
  ASSERT_TRUE(client.wait_connected());
  client.cmds.send(MqttPublish{"late", S("y"), false});
  EXPECT_EQ(c->raw(), mqtt_encode_publish("late", S("y"), false));
}

TEST(MqttClient, ResubscribesAfterReconnectWithFreshPacketIds) {
  FakeBroker broker;
  ClientRunner client(broker.config(), fast_hooks(), {MqttSubscribe{"a/+"}});
  {
    auto c = broker.accept_and_ack();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->raw(), mqtt_encode_subscribe(1, "a/+"));
    ASSERT_TRUE(client.wait_connected());
    client.cmds.send(MqttSubscribe{"b"});
    EXPECT_EQ(c->raw(), mqtt_encode_subscribe(2, "b"));
  }  // the broker end closes
  EXPECT_EQ(client.wait_disconnected(), "broker closed the connection");
  auto c2 = broker.accept_and_ack();
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->raw(), mqtt_encode_subscribe(1, "a/+"));
  EXPECT_EQ(c2->raw(), mqtt_encode_subscribe(2, "b"));
  EXPECT_TRUE(client.wait_connected());
  client.cmds.send(MqttReconnect{});
  EXPECT_EQ(client.wait_disconnected(), "network changed, reconnecting");
  EXPECT_TRUE(c2->closed_by_client());
  auto c3 = broker.accept_and_ack();
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->raw(), mqtt_encode_subscribe(1, "a/+"));
}

TEST(MqttClient, CleanStopClearsTheWillTopicThenDisconnects) {
  FakeBroker broker;
  ClientRunner client(broker.config());
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c && client.wait_connected());
  auto t0 = std::chrono::steady_clock::now();
  client.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(c->raw(), (Bytes{0x31, 16, 0, 14, 'n', 'e', 't', '/', 'a', 'b', 'c', '/', 'p', '/', 'd', 'e', 'v', '1'}));
  EXPECT_EQ(c->raw(), (Bytes{0xE0, 0}));
  EXPECT_TRUE(c->closed_by_client());
  while (auto ev = client.events.try_recv()) EXPECT_FALSE(std::holds_alternative<MqttDisconnected>(*ev));
}

TEST(MqttClient, StopDuringAConnectSendsNothingOnTheLateConnection) {
  FakeBroker broker;
  auto hooks = fast_hooks();
  std::atomic<bool> connecting{false}, released{false};
  // The connection completes only after the network was stopped.
  hooks.transport_ready = [&] {
    connecting = true;
    while (!released) std::this_thread::sleep_for(5ms);
  };
  ClientRunner client(broker.config(), hooks);
  auto c = broker.accept();
  ASSERT_TRUE(c);
  while (!connecting) std::this_thread::sleep_for(5ms);
  client.stop = true;
  released = true;
  // No CONNECT (which would take over the next run's client id), no clearing of the presence.
  EXPECT_TRUE(c->closed_by_client());
  client.finish();
  EXPECT_FALSE(client.events.try_recv());
}

TEST(MqttClient, StopDuringBackoffEndsQuickly) {
  FakeBroker broker;
  auto hooks = fast_hooks();
  hooks.timings.backoff_unit = 10s;
  ClientRunner client(broker.config(), hooks);
  { auto c = broker.accept(); }
  ASSERT_TRUE(client.wait_disconnected());
  auto t0 = std::chrono::steady_clock::now();
  client.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 300ms);
}

TEST(MqttClient, OversizePacketIsSkippedAndTheConnectionStays) {
  FakeBroker broker;
  ClientRunner client(broker.config());
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c && client.wait_connected());
  Bytes big = mqtt_encode_publish("big", Bytes(MQTT_MAX_PACKET + 100, 1), false);
  for (std::size_t at = 0; at < big.size(); at += 65536)
    ASSERT_TRUE(c->send(Bytes(big.begin() + at, big.begin() + std::min(at + 65536, big.size()))));
  c->send(mqtt_encode_publish("small", S("s"), false));
  auto m = client.wait_message("small");
  ASSERT_TRUE(m);
  for (const auto& ev : client.held) {
    EXPECT_FALSE(std::holds_alternative<MqttDisconnected>(ev));
    if (auto* mm = std::get_if<MqttMessage>(&ev)) {
      EXPECT_NE(mm->topic, "big");
    }
  }
}

TEST(MqttClient, FifthLengthByteDropsTheConnection) {
  FakeBroker broker;
  ClientRunner client(broker.config());
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c && client.wait_connected());
  c->send({0x30, 0x80, 0x80, 0x80, 0x80, 0x01});
  EXPECT_EQ(client.wait_disconnected(), MQTT_MALFORMED_LENGTH);
  EXPECT_TRUE(c->closed_by_client());
  EXPECT_TRUE(broker.accept_and_ack());  // and it comes back
}

TEST(MqttClient, ConnackTimeout) {
  FakeBroker broker;
  auto hooks = fast_hooks();
  hooks.timings.connack_timeout = 300ms;
  ClientRunner client(broker.config(), hooks);
  auto c = broker.accept();
  ASSERT_TRUE(c && c->packet());
  EXPECT_EQ(client.wait_disconnected(), "MQTT broker did not answer CONNECT");
}

TEST(MqttClient, PingsWhenIdleAndFailsAfterSilence) {
  FakeBroker broker;
  auto hooks = fast_hooks();
  hooks.timings.ping_after = 200ms;
  hooks.timings.silence_limit = 700ms;
  ClientRunner client(broker.config(), hooks);
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c && client.wait_connected());
  EXPECT_EQ(c->raw(1s), (Bytes{0xC0, 0}));
  c->send({0xD0, 0});  // PINGRESP keeps it alive
  EXPECT_EQ(c->raw(1s), (Bytes{0xC0, 0}));
  EXPECT_EQ(client.wait_disconnected(), "MQTT keepalive timeout");
}

TEST(MqttClient, BackoffWaitsGrowBetweenQuickFailures) {
  FakeBroker broker;
  auto hooks = fast_hooks();
  hooks.timings.backoff_unit = 100ms;
  ClientRunner client(broker.config(), hooks);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (int i = 0; i < 4; ++i) {
    auto c = broker.accept();
    ASSERT_TRUE(c);
    at.push_back(std::chrono::steady_clock::now());
  }
  // Waits of 1, 2, 4 units between the attempts.
  auto gap = [&](int i) { return std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count(); };
  EXPECT_GE(gap(0), 90);
  EXPECT_GE(gap(1), 190);
  EXPECT_GE(gap(2), 390);
  EXPECT_LT(gap(0), gap(2));
}

TEST(MqttClient, AFloodFromTheBrokerIsCappedButDisconnectedGetsThrough) {
  FakeBroker broker;
  ClientRunner client(broker.config());
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c && client.wait_connected());
  Bytes flood;
  for (std::size_t i = 0; i < MQTT_EVENT_CAPACITY + 500; ++i) {
    auto p = mqtt_encode_publish("f", S("x"), false);
    flood.insert(flood.end(), p.begin(), p.end());
  }
  ASSERT_TRUE(c->send(flood));
  std::this_thread::sleep_for(300ms);
  c->close();
  std::this_thread::sleep_for(300ms);
  std::size_t messages = 0;
  std::optional<MqttEvent> last;
  while (auto ev = client.events.try_recv()) {
    if (std::holds_alternative<MqttMessage>(*ev)) ++messages;
    last = std::move(ev);
  }
  EXPECT_EQ(messages, MQTT_EVENT_CAPACITY);
  ASSERT_TRUE(last && std::holds_alternative<MqttDisconnected>(*last));
  EXPECT_EQ(std::get<MqttDisconnected>(*last).text, "broker closed the connection");
}

TEST(MqttClient, SilentTlsServerTimesOutTheHandshake) {
  FakeBroker broker;
  auto cfg = broker.config();
  cfg.tls = true;
  auto hooks = fast_hooks();
  hooks.timings.handshake_timeout = 300ms;
  ClientRunner client(cfg, hooks);
  auto c = broker.accept();  // accepts and says nothing
  ASSERT_TRUE(c);
  EXPECT_EQ(client.wait_disconnected(), "TLS handshake timed out");
}

TEST(MqttClient, UnframeableCommandsAreDropped) {
  FakeBroker broker;
  ClientRunner client(broker.config());
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c && client.wait_connected());
  client.cmds.send(MqttSubscribe{std::string(70000, 'a')});
  client.cmds.send(MqttPublish{std::string(70000, 'b'), S("x"), false});
  client.cmds.send(MqttPublish{"fine", S("y"), false});
  EXPECT_EQ(c->raw(), mqtt_encode_publish("fine", S("y"), false));
}

TEST(MqttClient, UnresolvableHost) {
  MqttConfig cfg;
  cfg.client_id = "x";
  cfg.will_topic = "w";
  ClientRunner client(cfg);  // an empty host never reaches a resolver's network
  EXPECT_EQ(client.wait_disconnected(), "cannot resolve ");
}

TEST(MqttClient, ReachesABrokerOverIpv6) {
  FakeBroker broker(true);
  if (!broker.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  auto cfg = broker.config();
  cfg.host = "::1";
  ClientRunner client(cfg);
  auto c = broker.accept_and_ack();
  ASSERT_TRUE(c);
  EXPECT_TRUE(client.wait_connected());
}

TEST(TcpStream, WriteToAClosedPeerIsAnErrorNotASignal) {
  auto l = tcp_listen_loopback(0);
  ASSERT_TRUE(l);
  NetAddress to;
  ASSERT_TRUE(parse_ip_literal("127.0.0.1", to));
  to.port = l->port();
  auto s = tcp_connect(to, 2s);
  ASSERT_TRUE(s) << s.error();
  { auto peer = l->accept(2s); ASSERT_TRUE(peer && peer->is_open()); }
  Bytes chunk(65536, 1);
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !s->write_all(chunk, 1s).has_value();
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tovmira
