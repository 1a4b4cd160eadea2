#include "engine/mqtt_codec.hpp"

#include <gtest/gtest.h>

#include "engine/mqtt_client.hpp"

namespace tovmira {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MqttCodec, ConnectFlagsAndFields) {
  struct Case {
    std::string user, pass;
    uint8_t flags;
    Bytes tail;  // after the will message
  } cases[] = {
      {"", "", 0x26, {}},
      {"", "pw", 0x26, {}},
      {"u", "", 0xA6, B({0, 1, 'u'})},
      {"u", "pw", 0xE6, B({0, 1, 'u', 0, 2, 'p', 'w'})},
  };
  for (const auto& c : cases) {
    MqttConfig cfg;
    cfg.client_id = "id";
    cfg.will_topic = "t/w";
    cfg.user = c.user;
    cfg.pass = c.pass;
    Bytes body = cat({B({0, 4, 'M', 'Q', 'T', 'T', 4, c.flags, 0, 30, 0, 2, 'i', 'd', 0, 3, 't', '/', 'w', 0, 0}), c.tail});
    EXPECT_EQ(mqtt_encode_connect(cfg), cat({B({0x10, static_cast<int>(body.size())}), body})) << c.user << "/" << c.pass;
  }
}

TEST(MqttCodec, RemainingLengthBoundaries) {
  struct Case {
    std::size_t n;
    Bytes len;
  } cases[] = {{0, B({0})},
               {127, B({0x7F})},
               {128, B({0x80, 0x01})},
               {16383, B({0xFF, 0x7F})},
               {16384, B({0x80, 0x80, 0x01})},
               {2097152, B({0x80, 0x80, 0x80, 0x01})}};
  for (const auto& c : cases) {
    Bytes body(c.n, 0xAB);
    Bytes f = mqtt_frame(0x30, body);
    ASSERT_EQ(f.size(), 1 + c.len.size() + c.n);
    EXPECT_EQ(Bytes(f.begin() + 1, f.begin() + 1 + static_cast<long>(c.len.size())), c.len) << c.n;
  }
}

TEST(MqttCodec, SmallPackets) {
  EXPECT_EQ(mqtt_encode_publish("a/b", S("hi"), false), B({0x30, 7, 0, 3, 'a', '/', 'b', 'h', 'i'}));
  EXPECT_EQ(mqtt_encode_publish("a", {}, true), B({0x31, 3, 0, 1, 'a'}));
  EXPECT_EQ(mqtt_encode_subscribe(0x0102, "x/+"), B({0x82, 8, 1, 2, 0, 3, 'x', '/', '+', 0}));
  EXPECT_EQ(mqtt_encode_puback(0xBEEF), B({0x40, 2, 0xBE, 0xEF}));
  EXPECT_EQ(mqtt_encode_pingreq(), B({0xC0, 0}));
  EXPECT_EQ(mqtt_encode_disconnect(), B({0xE0, 0}));
}

std::vector<MqttPacket> drain(MqttDecoder& d) {
  std::vector<MqttPacket> out;
  for (;;) {
    auto p = d.next();
    EXPECT_TRUE(p.has_value());
    if (!p || !*p) return out;
    out.push_back(std::move(**p));
  }
}

TEST(MqttDecoder, SplitAcrossReadsAndSeveralInOne) {
  Bytes stream = cat({B({0x20, 2, 0, 0}), mqtt_encode_publish("t", S("one"), false), B({0xD0, 0}),
                      mqtt_frame(0x30, Bytes(300, 7))});
  // All at once.
  MqttDecoder all;
  all.feed(stream);
  auto got = drain(all);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type(), 2);
  EXPECT_EQ(got[1].body, cat({B({0, 1, 't'}), S("one")}));
  EXPECT_EQ(got[2].first, 0xD0);
  EXPECT_EQ(got[3].body.size(), 300u);
  // One byte at a time gives the same packets.
  MqttDecoder bytewise;
  std::vector<MqttPacket> got2;
  for (uint8_t b : stream) {
    bytewise.feed(std::span(&b, 1));
    for (auto& p : drain(bytewise)) got2.push_back(std::move(p));
  }
  ASSERT_EQ(got2.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got2[i].body, got[i].body);
  EXPECT_EQ(bytewise.buffered(), 0u);
}

TEST(MqttDecoder, OversizePacketSkippedWithoutBuffering) {
  MqttDecoder d;  // 1 MiB cap
  Bytes big = mqtt_frame(0x30, Bytes(MQTT_MAX_PACKET + 1, 1));
  Bytes after = mqtt_encode_publish("ok", S("x"), false);
  std::size_t peak = 0;
  std::vector<MqttPacket> got;
  Bytes stream = cat({big, after});
  for (std::size_t at = 0; at < stream.size(); at += 8192) {
    d.feed(std::span(stream).subspan(at, std::min<std::size_t>(8192, stream.size() - at)));
    peak = std::max(peak, d.buffered());
    for (auto& p : drain(d)) got.push_back(std::move(p));
  }
  EXPECT_LE(peak, 8192u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, cat({B({0, 2, 'o', 'k'}), S("x")}));
  EXPECT_EQ(d.skipped_packets(), 1u);
  // A packet of exactly the cap still comes through.
  MqttDecoder d2;
  d2.feed(mqtt_frame(0x30, Bytes(MQTT_MAX_PACKET, 2)));
  auto p = d2.next();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->body.size(), MQTT_MAX_PACKET);
}

TEST(MqttDecoder, LargestFourByteLengthIsSkippedFifthByteIsAnError) {
  MqttDecoder d;
  d.feed(B({0x30, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}));
  auto p = d.next();
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->has_value());
  EXPECT_EQ(d.skipped_packets(), 1u);

  MqttDecoder bad;
  bad.feed(B({0x20, 0x80, 0x80, 0x80}));
  auto q = bad.next();
  ASSERT_TRUE(q.has_value());  // could still end after four bytes
  bad.feed(B({0x80, 0x01, 0, 0}));
  auto r = bad.next();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MQTT_MALFORMED_LENGTH);
  EXPECT_FALSE(bad.next().has_value());  // stays broken
}

TEST(MqttCodec, ParsePublish) {
  MqttPacket qos1{0x32, cat({B({0, 1, 't', 0x12, 0x34}), S("pay")})};
  auto p = mqtt_parse_publish(qos1);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->topic, "t");
  EXPECT_EQ(p->packet_id, 0x1234);
  EXPECT_EQ(p->payload, S("pay"));

  MqttPacket qos0{0x30, B({0, 1, 't', 0x12, 0x34})};
  p = mqtt_parse_publish(qos0);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->packet_id);
  EXPECT_EQ(p->payload, B({0x12, 0x34}));

  EXPECT_FALSE(mqtt_parse_publish({0x30, B({0, 5, 't'})}));  // topic does not fit
  EXPECT_FALSE(mqtt_parse_publish({0x30, B({0})}));
  p = mqtt_parse_publish({0x30, B({0, 0})});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->topic, "");
  EXPECT_TRUE(p->payload.empty());
}

TEST(MqttCodec, Utf8Lossy) {
  struct Case {
    Bytes in;
    std::string out;
  } cases[] = {
      {S("plain/topic"), "plain/topic"},
      {S("\xC3\xA9"), "\xC3\xA9"},
      {B({'a', 0xFF, 'b'}), "a\xEF\xBF\xBD" "b"},
      {B({0xE2, 0x82}), "\xEF\xBF\xBD"},               // truncated: one replacement
      {B({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {B({0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80"},
      {B({0xC0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(MqttBackoff, Schedule) {
  struct Step {
    bool long_lived;
    unsigned wait;
  };
  // Quick failures double up to 30; a long connection goes back to 1 (then 2).
  Step steps[] = {{false, 1}, {false, 2}, {false, 4}, {false, 8}, {false, 16}, {false, 30},
                  {false, 30}, {true, 1}, {false, 2}, {false, 4}, {true, 1}, {true, 1}};
  unsigned cur = 1;
  for (const auto& s : steps) {
    auto b = mqtt_backoff_step(cur, s.long_lived);
    EXPECT_EQ(b.wait_s, s.wait);
    cur = b.next_s;
  }
}

}  // namespace
}  // namespace tovmira
