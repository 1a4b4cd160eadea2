// MQTT 3.1.1 wire format: the few packets the client builds, and a frame decoder for what the
// broker sends. Pure functions over bytes; no socket in here.
//
//   fixed header: 1 byte (type << 4 | flags)
//   remaining length: 1..4 bytes, 7 bits each, least significant first, 0x80 = more follows
//   body: remaining-length bytes; integers big-endian, strings u16 length + bytes
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

struct MqttConfig;

inline constexpr uint8_t MQTT_CONNECT = 0x10;
inline constexpr uint8_t MQTT_PUBLISH = 0x30;
inline constexpr uint8_t MQTT_PUBLISH_RETAIN = 0x31;
inline constexpr uint8_t MQTT_SUBSCRIBE = 0x82;
inline constexpr uint8_t MQTT_PUBACK = 0x40;
inline constexpr uint8_t MQTT_PINGREQ = 0xC0;
inline constexpr uint8_t MQTT_DISCONNECT = 0xE0;
inline constexpr uint16_t MQTT_KEEPALIVE_S = 30;
// Packet types (high nibble of the first byte) the client looks at.
inline constexpr uint8_t MQTT_TYPE_CONNACK = 2;
inline constexpr uint8_t MQTT_TYPE_PUBLISH = 3;
inline constexpr uint8_t MQTT_TYPE_SUBACK = 9;

// Largest packet the decoder hands out; bigger ones are skipped as they stream in.
inline constexpr std::size_t MQTT_MAX_PACKET = 1024 * 1024;
// The largest value four length bytes can carry.
inline constexpr std::size_t MQTT_MAX_REMAINING = 268435455;

using Bytes = std::vector<uint8_t>;

// First byte, the remaining length of `body`, then `body`.
Bytes mqtt_frame(uint8_t first, std::span<const uint8_t> body);
// Clean session, keep-alive 30, an empty retained QoS 0 will on cfg.will_topic; user name
// when set, password only with a user name.
Bytes mqtt_encode_connect(const MqttConfig& cfg);
// QoS 0: no packet identifier.
Bytes mqtt_encode_publish(std::string_view topic, std::span<const uint8_t> payload, bool retain);
// One filter at requested QoS 0.
Bytes mqtt_encode_subscribe(uint16_t packet_id, std::string_view filter);
Bytes mqtt_encode_puback(uint16_t packet_id);
Bytes mqtt_encode_pingreq();
Bytes mqtt_encode_disconnect();

// Decodes UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

struct MqttPacket {
  uint8_t first = 0;  // fixed-header byte
  Bytes body;
  uint8_t type() const { return first >> 4; }
};

// A decoded PUBLISH; `packet_id` is set when the QoS bits ask for an acknowledgement.
struct MqttPublishIn {
  std::string topic;
  Bytes payload;
  std::optional<uint16_t> packet_id;
};
// None when the body is too short or the topic does not fit.
std::optional<MqttPublishIn> mqtt_parse_publish(const MqttPacket& p);

// Splits a byte stream into packets. Bytes go in with feed(); whole packets come out of next().
// A packet larger than the cap is dropped, its bytes discarded as they arrive (never buffered).
// A remaining length that would need a fifth byte is an error, after which the stream is
// beyond repair and next() keeps failing.
class MqttDecoder {
 public:
  explicit MqttDecoder(std::size_t max_packet = MQTT_MAX_PACKET) : max_packet_(max_packet) {}

  void feed(std::span<const uint8_t> bytes);
  // The next whole packet; none while more bytes are needed; an error for a malformed length.
  std::expected<std::optional<MqttPacket>, std::string> next();

  std::size_t buffered() const { return buf_.size() - start_; }
  std::size_t skipped_packets() const { return skipped_packets_; }

 private:
  std::size_t max_packet_;
  Bytes buf_;
  std::size_t start_ = 0;
  std::size_t skip_ = 0;  // bytes of an oversize packet still to discard
  std::size_t skipped_packets_ = 0;
  bool broken_ = false;
};

inline constexpr std::string_view MQTT_MALFORMED_LENGTH = "MQTT broker sent a malformed packet length";

}  // namespace tovmira
