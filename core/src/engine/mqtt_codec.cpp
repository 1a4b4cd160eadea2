#include "engine/mqtt_codec.hpp"

#include <algorithm>

#include "engine/mqtt_client.hpp"

namespace tovmira {

namespace {

void put_u16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Strings longer than 65535 bytes cannot be framed; they are cut rather than mis-framed.
void put_str(Bytes& out, std::string_view s) {
  std::size_t n = std::min<std::size_t>(s.size(), 0xFFFF);
  put_u16(out, static_cast<uint16_t>(n));
  out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

Bytes mqtt_frame(uint8_t first, std::span<const uint8_t> body) {
  Bytes out;
  out.reserve(body.size() + 5);
  out.push_back(first);
  std::size_t len = std::min(body.size(), MQTT_MAX_REMAINING);
  do {
    uint8_t b = len & 0x7F;
    len >>= 7;
    if (len) b |= 0x80;
    out.push_back(b);
  } while (len);
  out.insert(out.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(body.size(), MQTT_MAX_REMAINING)));
  return out;
}

Bytes mqtt_encode_connect(const MqttConfig& cfg) {
  bool user = !cfg.user.empty();
  bool pass = user && !cfg.pass.empty();
  uint8_t flags = 0x26;
  if (user) flags |= 0x80;
  if (pass) flags |= 0x40;
  Bytes b;
  put_str(b, "MQTT");
  b.push_back(4);
  b.push_back(flags);
  put_u16(b, MQTT_KEEPALIVE_S);
  put_str(b, cfg.client_id);
  put_str(b, cfg.will_topic);
  put_u16(b, 0);
  if (user) put_str(b, cfg.user);
  if (pass) put_str(b, cfg.pass);
  return mqtt_frame(MQTT_CONNECT, b);
}

Bytes mqtt_encode_publish(std::string_view topic, std::span<const uint8_t> payload, bool retain) {
  Bytes b;
  b.reserve(topic.size() + payload.size() + 2);
  put_str(b, topic);
  b.insert(b.end(), payload.begin(), payload.end());
  return mqtt_frame(retain ? MQTT_PUBLISH_RETAIN : MQTT_PUBLISH, b);
}

Bytes mqtt_encode_subscribe(uint16_t packet_id, std::string_view filter) {
  Bytes b;
  put_u16(b, packet_id);
  put_str(b, filter);
  b.push_back(0);
  return mqtt_frame(MQTT_SUBSCRIBE, b);
}

Bytes mqtt_encode_puback(uint16_t packet_id) {
  Bytes b;
  put_u16(b, packet_id);
  return mqtt_frame(MQTT_PUBACK, b);
}

Bytes mqtt_encode_pingreq() { return {MQTT_PINGREQ, 0}; }
Bytes mqtt_encode_disconnect() { return {MQTT_DISCONNECT, 0}; }

std::string utf8_lossy(std::span<const uint8_t> s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out.append(REPLACEMENT);
      ++i;
      continue;
    }
    // Maximal valid prefix: one replacement for the whole broken sequence.
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= s.size()) break;
      uint8_t d = s[i + j];
      uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (j > need) {
      out.append(reinterpret_cast<const char*>(s.data() + i), need + 1);
      i += need + 1;
    } else {
      out.append(REPLACEMENT);
      i += j;
    }
  }
  return out;
}

std::optional<MqttPublishIn> mqtt_parse_publish(const MqttPacket& p) {
  const Bytes& b = p.body;
  if (b.size() < 2) return std::nullopt;
  std::size_t tlen = (std::size_t{b[0]} << 8) | b[1];
  if (2 + tlen > b.size()) return std::nullopt;
  MqttPublishIn out;
  out.topic = utf8_lossy(std::span(b).subspan(2, tlen));
  std::size_t at = 2 + tlen;
  if ((p.first & 0x06) != 0 && at + 2 <= b.size()) {
    out.packet_id = static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
    at += 2;
  }
  out.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.end());
  return out;
}

void MqttDecoder::feed(std::span<const uint8_t> bytes) {
  if (broken_) return;
  std::size_t drop = std::min(skip_, bytes.size());
  skip_ -= drop;
  bytes = bytes.subspan(drop);
  if (bytes.empty()) return;
  // Compact before growing so the buffer holds at most one packet plus one read.
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  } else if (start_ > 65536 && start_ * 2 > buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<MqttPacket>, std::string> MqttDecoder::next() {
  for (;;) {
    if (broken_) return std::unexpected(std::string(MQTT_MALFORMED_LENGTH));
    std::size_t avail = buf_.size() - start_;
    if (avail < 2) return std::nullopt;
    const uint8_t* p = buf_.data() + start_;
    std::size_t len = 0;
    std::size_t hdr = 1;
    for (;;) {
      if (hdr > 4) {
        broken_ = true;
        return std::unexpected(std::string(MQTT_MALFORMED_LENGTH));
      }
      if (hdr >= avail) return std::nullopt;
      uint8_t b = p[hdr];
      len |= std::size_t{b & 0x7Fu} << (7 * (hdr - 1));
      ++hdr;
      if (!(b & 0x80)) break;
    }
    if (len > max_packet_) {
      std::size_t have = std::min(avail - hdr, len);
      start_ += hdr + have;
      skip_ = len - have;
      ++skipped_packets_;
      if (skip_ > 0) {
        buf_.clear();
        start_ = 0;
        return std::nullopt;
      }
      continue;
    }
    if (avail - hdr < len) return std::nullopt;
    MqttPacket out;
    out.first = p[0];
    out.body.assign(p + hdr, p + hdr + len);
    start_ += hdr + len;
    return out;
  }
}

}  // namespace tovmira
