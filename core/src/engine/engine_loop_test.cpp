#include "engine/engine_loop.hpp"

#include <gtest/gtest.h>

#include "engine/derive.hpp"
#include "engine/probes.hpp"
#include "engine/peer_packet.hpp"
#include "foundations/datadir.hpp"
#include "engine/network.hpp"
#include "fakes/log_watch.hpp"
#include "foundations/encoding.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;
using testing::LogWatch;

EngineState make_state() {
  EngineState st;
  st.mqtt_tx = make_channel<MqttCommand>();
  st.mqtt_events = make_channel<MqttEvent>();
  st.stun_rx = make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY);
  auto sock = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  Key32 k{};
  st.engine_shared = std::make_shared<EngineShared>(std::move(*sock), k, 0x01020304, std::nullopt, st.stun_rx,
                                                    std::make_shared<std::atomic<bool>>(false));
  st.net_status = std::make_shared<SharedStatus>();
  st.base_topic = "games/0123456789abcdef01234567";
  st.device_name = "box";
  st.broker_name = "broker.example:1883";
  st.self.device_id = DeviceId{1, 2, 3, 4, 5, 6, 7, 8};
  st.self.peer_id = 0x01020304;
  st.address.ip = *parse_ipv4("10.77.1.2");
  return st;
}

TEST(EngineLoop, ConnectedPublishesRetainedPresenceAndArmsTheEcho) {
  EngineState st = make_state();
  engine_handle_mqtt_event(st, MqttConnected{});
  EXPECT_TRUE(st.mqtt_online);
  EXPECT_TRUE(st.echo_since.has_value());
  EXPECT_FALSE(st.presence_dirty);
  auto cmd = st.mqtt_tx->try_recv();
  ASSERT_TRUE(cmd);
  auto* pub = std::get_if<MqttPublish>(&*cmd);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->topic, "games/0123456789abcdef01234567/p/0102030405060708");
  EXPECT_TRUE(pub->retain);
  auto opened = open_presence(st.self.network_key, pub->payload, 0);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->info.name, "box");
  EXPECT_TRUE(status_snapshot(*st.net_status).mqtt_connected);

  LogWatch log;
  engine_handle_mqtt_event(st, MqttDisconnected{"connection refused"});
  auto s = status_snapshot(*st.net_status);
  EXPECT_FALSE(s.mqtt_connected);
  EXPECT_FALSE(s.broker_echo_ok);
  EXPECT_EQ(s.mqtt_error, "MQTT broker.example:1883: connection refused");
  EXPECT_TRUE(log.has("MQTT broker.example:1883: connection refused"));
  EXPECT_FALSE(st.mqtt_online);
}

TEST(EngineLoop, BrokerFailuresNameTheBroker) {
  const std::pair<const char*, const char*> cases[] = {
      {"connection refused", "MQTT b.example:1883: connection refused"},
      {"Connection refused", "MQTT b.example:1883: connection refused"},
      {"TLS handshake failed", "MQTT b.example:1883: TLS handshake failed"},
      {"MQTT broker: bad user name or password (code 4)", "MQTT b.example:1883: bad user name or password (code 4)"},
      {"MQTT broker did not answer CONNECT", "MQTT b.example:1883: did not answer CONNECT"},
      {"MQTT keepalive timeout", "MQTT b.example:1883: keepalive timeout"},
      {"cannot resolve b.example", "MQTT b.example:1883: cannot resolve b.example"},
  };
  for (const auto& [why, text] : cases) EXPECT_EQ(broker_failure_text("b.example:1883", why), text);
}

// Nobody after 60 s of broker connection: the hint, once; a device that appears clears it.
TEST(EngineLoop, ALoneDeviceIsToldOnce) {
  EngineState st = make_state();
  LogWatch log;
  const auto t0 = EngineClock::now();
  engine_handle_mqtt_event(st, MqttConnected{});
  engine_handle_mqtt_event(st, MqttDisconnected{"connection refused"});
  engine_handle_mqtt_event(st, MqttConnected{});  // the first connection counts
  lone_device_step(st, t0 + 59s);
  EXPECT_EQ(status_snapshot(*st.net_status).hint, "");
  lone_device_step(st, t0 + 61s);
  lone_device_step(st, t0 + 200s);
  EXPECT_EQ(log.count_containing("no other device on this network yet: the others need the same secret and topic"),
            1u);
  EXPECT_EQ(status_snapshot(*st.net_status).hint,
            "no other device on this network yet: the others need the same secret and topic");
  EXPECT_NE(network_status_text(status_snapshot(*st.net_status), {}).find(
                "\nerror=no other device on this network yet: the others need the same secret and topic\n"),
            std::string::npos);
  auto peer = std::make_shared<Peer>(0x0A0B0C0D, DeviceId{}, SessionId{}, Key32{}, PeerInfo{}, 0, 0);
  st.engine_shared->peers.peers[0x0A0B0C0D] = peer;
  lone_device_step(st, t0 + 201s);
  EXPECT_EQ(status_snapshot(*st.net_status).hint, "");

  // One who sees another device in time hears nothing.
  EngineState other = make_state();
  other.engine_shared->peers.peers[0x0A0B0C0D] = peer;
  engine_handle_mqtt_event(other, MqttConnected{});
  lone_device_step(other, EngineClock::now() + 1s);
  other.engine_shared->peers.peers.clear();
  lone_device_step(other, EngineClock::now() + 120s);
  EXPECT_EQ(status_snapshot(*other.net_status).hint, "");
  EXPECT_EQ(log.count_containing("no other device on this network yet"), 1u);
}

TEST(EngineLoop, NoPublishWhileHeldOrOffline) {
  EngineState st = make_state();
  st.presence_hold_until = EngineClock::now() + std::chrono::seconds(5);
  publish_presence(st);
  EXPECT_TRUE(st.presence_dirty);
  EXPECT_FALSE(st.mqtt_tx->try_recv());
  st.presence_hold_until.reset();
  engine_tick(st);  // offline: nothing goes out even though presence is dirty
  while (auto c = st.mqtt_tx->try_recv()) EXPECT_FALSE(std::holds_alternative<MqttPublish>(*c));
}

TEST(EngineLoop, BrokerEchoText) {
  EXPECT_EQ(broker_echo_error("games/abc"),
            "MQTT broker: our messages on 'games/abc/…' never come back; its ACL probably does not allow this "
            "topic (e.g. `pattern readwrite games/#`)");
  EXPECT_EQ(broker_echo_error("solo"),
            "MQTT broker: our messages on 'solo/…' never come back; its ACL probably does not allow this topic "
            "(e.g. `pattern readwrite solo/#`)");
}

TEST(EngineLoop, FullResetForgetsPathsAndReconnects) {
  EngineState st = make_state();
  st.public_addr = Endpoint{*parse_ipv4("198.51.100.1"), 5000};
  st.open_addr = st.public_addr;
  st.nat_check_due = false;
  st.presence_dirty = false;
  auto peer = std::make_shared<Peer>(9, DeviceId{}, SessionId{}, Key32{}, PeerInfo{}, 0, 0);
  peer->link.direct = Endpoint{*parse_ipv4("192.168.1.5"), 4000};
  peer->link.relay_channel = 0x4001;
  peer->punch.active = true;
  st.engine_shared->peers.peers[9] = peer;
  {
    std::lock_guard lock(st.net_status->mu);
    st.net_status->status.public_addr = st.public_addr;
    st.net_status->status.open = st.public_addr;
  }
  reset_after_network_change(st, true);
  EXPECT_FALSE(st.public_addr);
  EXPECT_FALSE(st.open_addr);
  EXPECT_TRUE(st.nat_check_due);
  EXPECT_TRUE(st.presence_dirty);
  EXPECT_FALSE(peer->link.direct);
  EXPECT_FALSE(peer->link.relay_channel);
  EXPECT_FALSE(peer->punch.active);
  auto s = status_snapshot(*st.net_status);
  EXPECT_FALSE(s.public_addr);
  EXPECT_FALSE(s.open);
  auto cmd = st.mqtt_tx->try_recv();
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(std::holds_alternative<MqttReconnect>(*cmd));
}

TEST(EngineLoop, PartialResetKeepsThePublicAddress) {
  EngineState st = make_state();
  st.public_addr = Endpoint{*parse_ipv4("198.51.100.1"), 5000};
  reset_after_network_change(st, false);
  EXPECT_TRUE(st.public_addr);
}

TEST(EngineLoop, ProbeModesChooseTheirAddresses) {
  EngineState st = make_state();
  auto direct = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  auto lan = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  ASSERT_TRUE(direct && lan);
  PeerInfo info;
  info.candidates.push_back(Endpoint{*parse_ipv4("127.0.0.1"), *lan->local_port()});
  auto peer = std::make_shared<Peer>(9, DeviceId{}, SessionId{}, Key32{}, info, 0, 0);
  peer->link.direct = Endpoint{*parse_ipv4("127.0.0.1"), *direct->local_port()};
  peer->link.last_direct_ms = st.engine_shared->now_ms();
  std::vector<uint8_t> buf(128);
  auto heard = [&](const UdpSocket& s) {
    auto got = s.recv_from(buf, std::chrono::milliseconds(200));
    return got && got->size == 37 && buf[0] == 0xD2;
  };
  send_probes_to_peer(st, peer, 0, st.default_ttl);  // keepalive: the live path only
  EXPECT_TRUE(heard(*direct));
  EXPECT_FALSE(heard(*lan));
  send_probes_to_peer(st, peer, 1, st.default_ttl);  // also the private candidates
  EXPECT_TRUE(heard(*direct));
  EXPECT_TRUE(heard(*lan));
  peer->link.direct.reset();
  send_probes_to_peer(st, peer, 0, st.default_ttl);  // no live path: the candidates
  EXPECT_TRUE(heard(*lan));
  EXPECT_FALSE(heard(*direct));
}

TEST(EngineLoop, ArpAnnouncementGolden) {
  auto f = arp_announcement(MacAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, *parse_ipv4("10.77.1.2"));
  EXPECT_EQ(hex_encode(f),
            "ffffffffffff021122334455" "0806" "0001080006040001" "021122334455" "0a4d0102" "000000000000"
            "0a4d0102");
}

// A peer learns our MAC and address once its path is up, and again after our address moved.
TEST(EngineLoop, PeerPassAnnouncesOurAddressOncePerAddress) {
  EngineState st = make_state();
  st.adapter_mac = MacAddress{0x02, 1, 2, 3, 4, 5};
  auto far = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
  ASSERT_TRUE(far);
  auto peer = std::make_shared<Peer>(9, DeviceId{9}, SessionId{}, Key32{}, PeerInfo{}, 0, 0);
  peer->last_rx_ms = st.engine_shared->now_ms();
  st.engine_shared->peers.peers[9] = peer;
  std::vector<uint8_t> buf(256);
  auto frames_heard = [&] {  // frames among what arrived, as opened
    std::vector<Bytes> out;
    while (auto got = far->recv_from(buf, std::chrono::milliseconds(100))) {
      if (buf[0] != 0xD1) continue;
      auto opened = open_sealed_packet(st.engine_shared->send_key, ByteView(buf.data(), got->size));
      if (opened) out.push_back(*opened);
    }
    return out;
  };
  engine_peer_pass(st);  // no path yet: nothing to announce over
  EXPECT_TRUE(frames_heard().empty());
  {
    std::lock_guard lock(peer->link_mu);
    peer->link.direct = Endpoint{*parse_ipv4("127.0.0.1"), *far->local_port()};
    peer->link.last_direct_ms = st.engine_shared->now_ms();
  }
  engine_peer_pass(st);
  auto heard = frames_heard();
  ASSERT_EQ(heard.size(), 1u);
  auto want = arp_announcement(st.adapter_mac, st.address.ip);
  EXPECT_EQ(heard[0], Bytes(want.begin(), want.end()));
  engine_peer_pass(st);
  EXPECT_TRUE(frames_heard().empty());
  st.address.ip = *parse_ipv4("10.77.9.9");  // a collision moved us
  engine_peer_pass(st);
  heard = frames_heard();
  ASSERT_EQ(heard.size(), 1u);
  want = arp_announcement(st.adapter_mac, st.address.ip);
  EXPECT_EQ(heard[0], Bytes(want.begin(), want.end()));
}

TEST(EngineLoop, APresenceWithTwentyThousandAddressesSendsTheCappedProbes) {
  EngineState st = make_state();
  std::vector<UdpSocket> listeners;
  for (std::size_t i = 0; i < MAX_CANDIDATES + 4; ++i) {
    auto s = UdpSocket::bind(*parse_ipv4("127.0.0.1"), 0);
    ASSERT_TRUE(s);
    listeners.push_back(std::move(*s));
  }
  const DeviceId dev{9, 8, 7, 6, 5, 4, 3, 2};
  PresenceInput in;
  in.device_id = dev;
  in.session_id.fill(0x42);
  in.name = "many";
  in.unix_time_s = unix_time_secs();
  std::string text = build_presence_text(in);
  for (const auto& l : listeners) text += "c=127.0.0.1:" + std::to_string(*l.local_port()) + "\n";
  for (int i = 0; i < 20000; ++i) text += "c=127.0." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + ":9\n";
  engine_handle_mqtt_event(st, MqttMessage{presence_topic(st.base_topic, dev), seal_presence(st.self.network_key, text)});
  ASSERT_TRUE(find_peer(*st.engine_shared, peer_id_of(dev)));
  std::vector<uint8_t> buf(128);
  std::size_t heard = 0;
  for (std::size_t i = 0; i < listeners.size(); ++i) {
    auto got = listeners[i].recv_from(buf, std::chrono::milliseconds(i < MAX_CANDIDATES ? 500 : 50));
    if (got && got->size == 37 && buf[0] == 0xD2) ++heard;
    EXPECT_EQ(got.has_value(), i < MAX_CANDIDATES) << "listener " << i;
  }
  EXPECT_EQ(heard, MAX_CANDIDATES);
}

TEST(EngineLoop, PresenceWithholdsTheStepWhileACheckIsDueAndCarriesTheRelay) {
  EngineState st = make_state();
  st.nat_check_servers = {{"a", Endpoint{*parse_ipv4("203.0.113.1"), 3478}},
                          {"b", Endpoint{*parse_ipv4("203.0.113.2"), 3478}}};
  st.nat_step = 2;
  st.turn_client = make_turn_client("u", "p", Endpoint{*parse_ipv4("203.0.113.1"), 3478});
  st.turn_client->relayed = Endpoint{*parse_ipv4("203.0.113.1"), 49160};
  st.turn_client->mapped = Endpoint{*parse_ipv4("198.51.100.1"), 40100};
  auto published = [&st] {
    publish_presence(st);
    auto cmd = st.mqtt_tx->try_recv();
    auto* pub = cmd ? std::get_if<MqttPublish>(&*cmd) : nullptr;
    return pub ? open_presence(st.self.network_key, pub->payload, 0) : std::nullopt;
  };
  st.nat_check_due = true;
  auto due = published();
  ASSERT_TRUE(due);
  EXPECT_EQ(due->info.nat_step, std::nullopt);
  EXPECT_EQ(due->info.relay, st.turn_client->relayed);
  EXPECT_EQ(due->info.candidates, std::vector<Endpoint>{*st.turn_client->mapped});
  st.nat_check_due = false;
  auto done = published();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->info.nat_step, 2);
}


// A LAN without a router: the interfaces' addresses are the candidates, the adapter's subnet
// and loopback left out, and presence carries them.
TEST(EngineLoop, WithoutARouteTheInterfacesAddressesAreTheCandidates) {
  VirtualAddress own;
  own.ip = *parse_ipv4("10.77.1.2");
  own.subnet = *parse_ipv4("10.77.0.0");
  own.prefix = 16;
  auto ips = [](std::initializer_list<const char*> list) {
    std::vector<Ipv4> out;
    for (const char* t : list) out.push_back(*parse_ipv4(t));
    return out;
  };
  auto eps = [](std::initializer_list<const char*> list) {
    std::vector<Endpoint> out;
    for (const char* t : list) out.push_back(*parse_endpoint(t));
    return out;
  };
  EXPECT_EQ(lan_candidates(ips({"192.168.5.3", "10.77.1.2", "10.77.9.9", "127.0.0.1", "169.254.7.1", "192.168.5.3"}),
                           own, 4500),
            eps({"192.168.5.3:4500", "169.254.7.1:4500"}));
  EXPECT_TRUE(lan_candidates({}, own, 4500).empty());
  std::vector<Ipv4> many;
  for (uint32_t i = 1; i <= 20; ++i) many.push_back(Ipv4{0xC0A80000u + i});
  EXPECT_EQ(lan_candidates(many, own, 4500).size(), MAX_LAN_CANDIDATES);

  EngineState st = make_state();
  st.lan_endpoints = eps({"192.168.5.3:4500", "169.254.7.1:4500"});
  publish_presence(st);
  auto cmd = st.mqtt_tx->try_recv();
  auto* pub = cmd ? std::get_if<MqttPublish>(&*cmd) : nullptr;
  ASSERT_TRUE(pub);
  auto seen = open_presence(st.self.network_key, pub->payload, 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->info.candidates, st.lan_endpoints);
}

}  // namespace
}  // namespace tovmira
