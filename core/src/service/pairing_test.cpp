#include "service/pairing.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/memory_broker.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/invite.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"

namespace tovmira {
namespace {

using namespace std::chrono_literals;
using testing::MemoryBroker;

Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

Config pairing_settings() {
  Config cfg;
  cfg["secret"] = "s3cr3t";
  cfg["pair_mqtt"] = "127.0.0.1:1883";
  cfg["pair_mqtt_tls"] = "false";
  cfg["name"] = "Den PC";
  return cfg;
}

// Waits for a condition up to 10 s, or as long as asked.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A joiner on its own thread derives its key first, which takes seconds on a loaded machine
// under Wine: waits for it are long, and end early once the join is over.
constexpr auto JOINER_WAIT = 60s;
template <typename T>
bool over(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

class Pairing : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_shared<MemoryBroker>();
    PairingSeams s;
    s.mqtt = broker->runner();
    s.unix_now = [this] { return now.load(); };
    s.join_wait = 1500ms;
    set_pairing_seams(s);
  }
  void TearDown() override {
    EXPECT_TRUE(pair_cancel_and_wait(5s));
    set_pairing_seams({});
  }
  void use_m(uint64_t m) {
    PairingSeams s;
    s.mqtt = broker->runner();
    s.unix_now = [this] { return now.load(); };
    s.random_m = [m] { return m; };
    s.join_wait = 1500ms;
    set_pairing_seams(s);
  }
  // Joins that a loaded machine still finishes in time, for tests that expect them to get far.
  void long_joins() {
    PairingSeams s;
    s.mqtt = broker->runner();
    s.unix_now = [this] { return now.load(); };
    s.join_wait = 5s;
    set_pairing_seams(s);
  }
  testing::TempDataDir dir;
  std::shared_ptr<MemoryBroker> broker;
  std::atomic<uint64_t> now{1'800'000'000};
};

TEST(PairingCodec, GoldenKeysAndTopic) {
  const PairingKeys k = derive_pairing_keys("R8WTJC5NB3VX");  // made outside with Python's hashlib
  EXPECT_EQ(hex_encode(k.key), "ddd5fbc9628af25f1c4764c0fac2e2320637b835970018b7384aa1f4fb6b1fd4");
  EXPECT_EQ(k.box_id, "8dd4548926428493d10e2a9e0f216f61");
  Config cfg;
  EXPECT_EQ(pairing_topic(cfg, k.box_id), "tovmiravpnmesh/pair/8dd4548926428493d10e2a9e0f216f61");
  cfg["pair_topic"] = "own/pair//";
  EXPECT_EQ(pairing_topic(cfg, "ab"), "own/pair/ab");
}

TEST(PairingCodec, ServerSetting) {
  struct {
    const char* value;
    const char* host;
    uint16_t port;
  } good[] = {{"127.0.0.1:1883", "127.0.0.1", 1883}, {"[::1]:1883", "::1", 1883}, {"pair.example:+8883", "pair.example", 8883}};
  for (auto& c : good) {
    Config cfg;
    cfg["pair_mqtt"] = c.value;
    cfg["pair_mqtt_user"] = "u";
    cfg["pair_mqtt_pass"] = "p";
    auto mc = pairing_mqtt_config(cfg, "w/t");
    ASSERT_TRUE(mc) << c.value << mc.error();
    EXPECT_EQ(mc->host, c.host);
    EXPECT_EQ(mc->port, c.port);
    EXPECT_TRUE(mc->tls);
    EXPECT_TRUE(mc->verify);
    EXPECT_EQ(mc->user, "u");
    EXPECT_EQ(mc->pass, "p");
    EXPECT_EQ(mc->will_topic, "w/t");
    EXPECT_EQ(mc->client_id.size(), 16u);
    EXPECT_TRUE(mc->client_id.starts_with("zuq-"));
  }
  for (const char* bad : {"host", "host:", "host:0", ":1883", "[]:1883", "host:70000", "host:x", "", "host:-1"}) {
    Config cfg;
    cfg["pair_mqtt"] = bad;
    auto mc = pairing_mqtt_config(cfg, "w");
    ASSERT_FALSE(mc) << bad;
    EXPECT_EQ(mc.error(), strf("pairing server '{}' is not host:port", bad));
  }
}

TEST(PairingCodec, OfferChecksAndGrace) {
  const Key32 key = derive_pairing_keys("R8WTJC5NB3VX").key;
  const uint64_t expiry = 1'000'000;
  Bytes offer = seal_offer(key, expiry, "zel1:abc");
  ASSERT_EQ(std::string(offer.begin(), offer.begin() + 3), "ZR1");
  auto ok = open_offer(key, offer, expiry + 120);  // 120 s of clock difference still join
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->expiry, expiry);
  EXPECT_EQ(ok->open_code, "zel1:abc");
  EXPECT_EQ(open_offer(key, offer, expiry + 121).error(), "this short code has expired — ask for a new one");
  // An expiry near the top of the range does not wrap around into the past.
  EXPECT_TRUE(open_offer(key, seal_offer(key, UINT64_MAX - 5, "zel1:"), expiry));
  const Key32 other = derive_pairing_keys("R8WTJC5NB3VA").key;
  EXPECT_EQ(open_offer(other, offer, 0).error(), "this short code does not match (typo?)");
  Bytes cut = offer;
  cut.pop_back();
  EXPECT_EQ(open_offer(key, cut, 0).error(), "this short code does not match (typo?)");
  Bytes short_plain = S("ZR1");
  Bytes sealed = aead_seal(key, S("1234567"));
  short_plain.insert(short_plain.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(open_offer(key, short_plain, 0).error(), "the invite behind this code is damaged");
  Bytes bad_utf8 = seal_offer(key, expiry, "zel1:\xff");
  EXPECT_EQ(open_offer(key, bad_utf8, 0).error(), "the invite behind this code is damaged");
}

TEST(PairingCodec, AnswersAreNamesOnly) {
  const Key32 key = derive_pairing_keys("R8WTJC5NB3VX").key;
  EXPECT_EQ(open_answer(key, seal_answer(key, "  Den   PC ")), "Den PC");
  EXPECT_FALSE(open_answer(key, seal_answer(key, std::string(257, 'a'))));
  EXPECT_TRUE(open_answer(key, seal_answer(key, std::string(256, 'a'))));
  EXPECT_FALSE(open_answer(key, seal_answer(key, "a\x01")));
  EXPECT_FALSE(open_answer(key, seal_answer(key, "a\n")));
  EXPECT_FALSE(open_answer(key, seal_answer(key, "\xff")));
  // An offer's sealed part copied to the answer topic opens but is no name.
  Bytes offer = seal_offer(key, 1'000'000, "zel1:abc");
  EXPECT_FALSE(open_answer(key, ByteView(offer).subspan(3)));
  EXPECT_FALSE(open_answer(key, offer));
}

TEST_F(Pairing, CreateJoinAndOneUseOnly) {
  use_m(0x0123456789ABCDEFull);
  auto made = pair_create(pairing_settings());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->code, "FFKQ-T4YC-5T82");
  EXPECT_EQ(made->expiry, now + 600);
  ASSERT_TRUE(eventually([] { return pair_status().starts_with("waiting"); }));
  EXPECT_EQ(pair_status(), "waiting 600 FFKQ-T4YC-5T82");
  now += 100;
  EXPECT_EQ(pair_status(), "waiting 500 FFKQ-T4YC-5T82");

  Config joiner;
  joiner["pair_mqtt"] = "127.0.0.1:1883";
  joiner["name"] = "Kitchen";
  auto code = resolve_invite_code("ffkq t4yc 5t82", "", joiner);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, make_invite_code(pairing_settings()));
  ASSERT_TRUE(eventually([] { return pair_status() == "joined Kitchen"; })) << pair_status();
  ASSERT_TRUE(eventually([this] { return broker->retained().empty(); }));
  auto again = resolve_invite_code("FFKQ-T4YC-5T82", "", joiner);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "no invite found for this code: it expired, was already used, or the device that made it is off-line — ask "
            "for a new code");
}

TEST_F(Pairing, NoSecretNoCode) {
  Config cfg = pairing_settings();
  cfg["secret"] = "";
  EXPECT_EQ(pair_create(cfg).error(), "set up the network first (no secret yet)");
  EXPECT_EQ(pair_status(), "none");
  cfg = pairing_settings();
  cfg["pair_mqtt"] = "host";
  EXPECT_EQ(pair_create(cfg).error(), "pairing server 'host' is not host:port");
}

TEST_F(Pairing, ExpiresByTheCreatorsClock) {
  ASSERT_TRUE(pair_create(pairing_settings()));
  ASSERT_TRUE(eventually([] { return pair_status().starts_with("waiting"); }));
  now += 600;
  ASSERT_TRUE(eventually([] { return pair_status() == "expired"; })) << pair_status();
  EXPECT_TRUE(eventually([this] { return broker->retained().empty(); }));
}

TEST_F(Pairing, ReplacedSessionsThreadChangesNothing) {
  use_m(1);
  auto first = pair_create(pairing_settings());
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([] { return pair_status().starts_with("waiting"); }));
  const std::string first_topic =
      pairing_topic(pairing_settings(), derive_pairing_keys(*normalize_short_code(first->code)).box_id);
  const Key32 first_key = derive_pairing_keys(*normalize_short_code(first->code)).key;
  use_m(2);
  auto second = pair_create(pairing_settings());
  ASSERT_TRUE(second);
  EXPECT_NE(first->code, second->code);
  // An answer reaching the old session's thread before it has seen its stop flag.
  broker->publish(first_topic + "/a", seal_answer(first_key, "Stale"), false);
  ASSERT_TRUE(eventually([this, &first_topic] { return !broker->retained().contains(first_topic); }));
  ASSERT_TRUE(eventually([] { return pair_status().starts_with("waiting"); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(pair_status().ends_with(second->code)) << pair_status();
  pair_cancel();
  EXPECT_EQ(pair_status(), "none");
}

TEST_F(Pairing, CopiedOfferOnTheAnswerTopicLeavesTheCreatorWaiting) {
  auto made = pair_create(pairing_settings());
  ASSERT_TRUE(made);
  ASSERT_TRUE(eventually([] { return pair_status().starts_with("waiting"); }));
  const std::string topic =
      pairing_topic(pairing_settings(), derive_pairing_keys(*normalize_short_code(made->code)).box_id);
  auto offer = broker->retained().at(topic);
  broker->publish(topic + "/a", offer, false);
  broker->publish(topic + "/a", Bytes(offer.begin() + 3, offer.end()), false);
  broker->publish(topic + "/a", S("garbage"), false);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(pair_status().starts_with("waiting")) << pair_status();
  EXPECT_TRUE(broker->retained().contains(topic));
}

TEST_F(Pairing, DamagedOfferDoesNotBurnTheCode) {
  const std::string code = "R8WTJC5NB3VX";
  const PairingKeys k = derive_pairing_keys(code);
  const std::string topic = pairing_topic(pairing_settings(), k.box_id);
  broker->publish(topic, seal_offer(k.key, now - 200, "zel1:x"), true);  // expired beyond the grace
  auto r = join_short_code(code, pairing_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this short code has expired — ask for a new one");
  EXPECT_TRUE(broker->retained().contains(topic));  // not answered, not cleared
  for (auto& p : broker->published()) EXPECT_NE(p.topic, topic + "/a");
}

TEST_F(Pairing, UnreachableAndStuckServers) {
  broker->unreachable = true;
  auto start = std::chrono::steady_clock::now();
  auto r = join_short_code("R8WTJC5NB3VX", pairing_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the pairing server 127.0.0.1:1883 (connection refused); use the long invite code instead");
  broker->unreachable = false;
  broker->stuck = true;  // a client that never returns from its connect
  r = join_short_code("R8WTJC5NB3VX", pairing_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot reach the pairing server 127.0.0.1:1883 (no answer within 2 s); use the long invite code instead");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  broker->stuck = false;
}

TEST(PairingCodec, ConfirmationNamesOneAnswer) {
  const Key32 key = derive_pairing_keys("R8WTJC5NB3VX").key;
  const Bytes a = seal_answer(key, "Kitchen"), b = seal_answer(key, "Kitchen");
  const Bytes c = seal_confirmation(key, a);
  EXPECT_TRUE(confirms(key, c, a));
  EXPECT_FALSE(confirms(key, c, b));  // a copy of the creator's reply to someone else
  EXPECT_FALSE(confirms(derive_pairing_keys("R8WTJC5NB3VA").key, c, a));
  EXPECT_FALSE(confirms(key, S("garbage"), a));
  EXPECT_FALSE(confirms(key, aead_seal(key, S("0123456789ab0")), a));
  EXPECT_FALSE(confirms(key, c, S("short")));
}

// The topic of the session's box.
std::string box_of(const PairCreated& made) {
  return pairing_topic(pairing_settings(), derive_pairing_keys(*normalize_short_code(made.code)).box_id);
}

Config kitchen() {
  Config joiner;
  joiner["pair_mqtt"] = "127.0.0.1:1883";
  joiner["name"] = "Kitchen";
  return joiner;
}

// The messages the broker has passed on a topic, in order.
std::vector<Bytes> messages_on(MemoryBroker& broker, const std::string& topic) {
  std::vector<Bytes> out;
  for (const auto& p : broker.published())
    if (p.topic == topic) out.push_back(p.payload);
  return out;
}

TEST_F(Pairing, ReplayedOfferAndReplyAfterTheJoinGetNoCreator) {
  auto made = pair_create(pairing_settings());
  ASSERT_TRUE(made);
  ASSERT_TRUE(eventually([] { return pair_status().starts_with("waiting"); }));
  const std::string topic = box_of(*made);
  const Bytes recorded = broker->retained().at(topic);  // what anyone subscribed to pair/# saw
  ASSERT_TRUE(resolve_invite_code(made->code, "", kitchen()));
  ASSERT_TRUE(eventually([] { return pair_status() == "joined Kitchen"; }));
  ASSERT_TRUE(eventually([this, &topic] { return !broker->retained().contains(topic); }));
  const auto replies = messages_on(*broker, topic + "/h");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(pair_status(), "joined Kitchen");
  // The creator's session is over, its client's will has cleared the box, before the replay.
  ASSERT_TRUE(pair_cancel_and_wait(5s));

  // Someone who saw it all puts the offer back, waits for the next answer and replays the
  // creator's reply to it.
  broker->publish(topic, recorded, true);
  long_joins();
  Config second = kitchen();
  second["name"] = "Garage";
  auto join = std::async(std::launch::async, [&] { return resolve_invite_code(made->code, "", second); });
  ASSERT_TRUE(eventually([&] { return messages_on(*broker, topic + "/a").size() == 2 || over(join); }, JOINER_WAIT));
  ASSERT_EQ(messages_on(*broker, topic + "/a").size(), 2u);
  broker->publish(topic + "/h", replies[0], false);
  auto again = join.get();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "no invite found for this code: it expired, was already used, or the device that made it is off-line — ask "
            "for a new code");
  // The replay only: the creator said nothing more.
  EXPECT_EQ(messages_on(*broker, topic + "/h"), (std::vector<Bytes>{replies[0], replies[0]}));
}

TEST_F(Pairing, JunkInTheBoxDoesNotHideTheOffer) {
  // No creator here: the junk is in the box before the joiner looks, and the offer comes after.
  long_joins();
  const std::string code = "R8WTJC5NB3VX";
  const PairingKeys k = derive_pairing_keys(code);
  const std::string topic = pairing_topic(kitchen(), k.box_id);
  const Key32 other = derive_pairing_keys("R8WTJC5NB3VA").key;
  broker->publish(topic, S("ZR1junk that does not open"), true);
  auto join = std::async(std::launch::async, [&] { return join_short_code(code, kitchen()); });
  ASSERT_TRUE(eventually([&] { return broker->subscribed(topic) || over(join); }, JOINER_WAIT));
  ASSERT_FALSE(over(join));
  for (Bytes junk : {seal_offer(other, now + 600, "zel1:evil"), Bytes{}, S("ZR1junk again")})
    broker->publish(topic, junk, false);
  const std::string invite = make_invite_code(pairing_settings());
  broker->publish(topic, seal_offer(k.key, now + 600, invite), true);
  // The creator's part: the reply to the answer.
  ASSERT_TRUE(
      eventually([&] { return !messages_on(*broker, topic + "/a").empty() || over(join); }, JOINER_WAIT));
  ASSERT_FALSE(messages_on(*broker, topic + "/a").empty());
  broker->publish(topic + "/h", seal_confirmation(k.key, messages_on(*broker, topic + "/a")[0]), false);
  auto joined = join.get();
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(*joined, invite);
}

TEST_F(Pairing, OnlyJunkInTheBoxIsNoMatch) {
  const std::string code = "R8WTJC5NB3VX";
  const std::string topic = pairing_topic(pairing_settings(), derive_pairing_keys(code).box_id);
  broker->publish(topic, S("ZR1junk that does not open"), true);
  auto r = join_short_code(code, pairing_settings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "this short code does not match (typo?)");
}

TEST_F(Pairing, TheCreatorPutsItsOfferBackWhileWaiting) {
  PairingSeams s;
  s.mqtt = broker->runner();
  s.unix_now = [this] { return now.load(); };
  s.republish_every = 200ms;
  set_pairing_seams(s);
  auto made = pair_create(pairing_settings());
  ASSERT_TRUE(made);
  ASSERT_TRUE(eventually([] { return pair_status().starts_with("waiting"); }));
  std::this_thread::sleep_for(1100ms);
  const std::string topic = box_of(*made);
  std::size_t puts = 0;
  for (const auto& p : broker->published()) puts += p.topic == topic && p.retain && !p.payload.empty();
  EXPECT_GE(puts, 4u);
}

// A pairing server scripted event by event: what it sends once the client starts, and whether
// it hands the client its own publishes back.
MqttRunner scripted_server(std::vector<MqttEvent> script, bool echo) {
  return [script, echo](MqttConfig, ChannelPtr<MqttCommand> cmds, ChannelPtr<MqttEvent> events,
                        std::shared_ptr<const std::atomic<bool>> stop) {
    bool connected = false;
    for (const auto& ev : script) {
      connected = std::holds_alternative<MqttConnected>(ev) ||
                  (connected && !std::holds_alternative<MqttDisconnected>(ev));
      events->force_send(ev);
    }
    while (!stop->load()) {
      auto cmd = cmds->recv_for(10ms);
      if (!cmd || !connected || !echo) continue;
      if (auto* p = std::get_if<MqttPublish>(&*cmd)) events->send(MqttMessage{p->topic, p->payload});
    }
  };
}

TEST_F(Pairing, CreatorWhoseOfferNeverGetsUpSaysWhyAndEnds) {
  struct Case {
    const char* what;
    std::function<MqttRunner()> server;
    std::string status;
  } cases[] = {
      {"refused port", [this] { broker->unreachable = true; return broker->runner(); },
       "failed: cannot reach the pairing server 127.0.0.1:1883 (connection refused)"},
      {"connect that never returns", [this] { broker->stuck = true; return broker->runner(); },
       "failed: cannot reach the pairing server 127.0.0.1:1883 (no answer within 1 s)"},
      {"closed before the offer was up",
       [] { return scripted_server({MqttConnected{}, MqttDisconnected{"broker closed the connection"}}, false); },
       "failed: cannot publish to the pairing server 127.0.0.1:1883 (broker closed the connection)"},
      {"publishes dropped", [] { return scripted_server({MqttConnected{}}, false); },
       "failed: cannot publish to the pairing server 127.0.0.1:1883 (the offer did not come back within 1 s)"},
  };
  for (auto& c : cases) {
    PairingSeams s;
    s.mqtt = c.server();
    s.unix_now = [this] { return now.load(); };
    s.reach_wait = 600ms;
    set_pairing_seams(s);
    ASSERT_TRUE(pair_create(pairing_settings())) << c.what;
    const auto start = std::chrono::steady_clock::now();  // the key's derivation is behind us
    EXPECT_TRUE(eventually([] { return pair_status().starts_with("failed: "); })) << c.what << ": " << pair_status();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << c.what;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pair_status(), c.status) << c.what;  // final: nothing overwrites it
    broker->unreachable = false;
    broker->stuck = false;
    EXPECT_TRUE(pair_cancel_and_wait(6s)) << c.what;
  }
}

TEST_F(Pairing, AnOfferSeenBackInTimeKeepsTheSession) {
  PairingSeams s;
  s.unix_now = [this] { return now.load(); };
  s.reach_wait = 300ms;
  s.mqtt = scripted_server({MqttConnected{}}, true);
  set_pairing_seams(s);
  auto made = pair_create(pairing_settings());
  ASSERT_TRUE(made);
  std::this_thread::sleep_for(600ms);  // past the reach wait: the offer came back in time
  EXPECT_EQ(pair_status(), strf("waiting 600 {}", made->code));
}

TEST_F(Pairing, APairTopicThatSetRefusesMakesNoCode) {
  for (const char* topic : {"a+", "pair/#", "a//b", ""}) {
    Config cfg = pairing_settings();
    cfg["pair_topic"] = topic;
    auto made = pair_create(cfg);
    ASSERT_FALSE(made) << topic;
    EXPECT_EQ(made.error(), *check_setting("pair_topic", topic));
    EXPECT_EQ(pair_status(), "none");
  }
  EXPECT_TRUE(broker->published().empty());
}

}  // namespace
}  // namespace tovmira
