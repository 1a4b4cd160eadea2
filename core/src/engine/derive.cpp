#include "engine/derive.hpp"

#include <array>

#include "foundations/encoding.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"

namespace tovmira {

namespace {
// Fixed labels in front of the hashed texts; every device must use the same ones.
constexpr std::string_view NETWORK_KEY_LABEL = "tvm-key";  // 7 characters
constexpr std::string_view TOPIC_ID_LABEL = "tvm-topic";   // 9 characters
static_assert(NETWORK_KEY_LABEL.size() == 7 && TOPIC_ID_LABEL.size() == 9);

void append(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// label 0 a 0 b
std::array<uint8_t, 32> labelled_hash(std::string_view label, std::string_view a, std::string_view b) {
  Bytes msg;
  msg.reserve(label.size() + a.size() + b.size() + 2);
  append(msg, label);
  msg.push_back(0);
  append(msg, a);
  msg.push_back(0);
  append(msg, b);
  return sha256(msg);
}
}  // namespace

Key32 derive_network_key(std::string_view secret, std::string_view topic) {
  return labelled_hash(NETWORK_KEY_LABEL, secret, topic);
}

std::string derive_topic_id(std::string_view topic, std::string_view secret) {
  auto h = labelled_hash(TOPIC_ID_LABEL, topic, secret);
  return hex_encode(std::span<const uint8_t>(h.data(), 12));
}

std::expected<std::string, std::string> derive_base_topic(std::string_view topic, std::string_view secret) {
  if (auto err = topic_error(topic)) return std::unexpected(*err);
  std::string_view t = topic;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return strf("{}/{}", t, derive_topic_id(topic, secret));
}

Key32 derive_packet_key(const Key32& network_key, const DeviceId& device_id, const SessionId& session_id) {
  std::array<uint8_t, 32 + 8 + 16> msg{};
  auto it = std::copy(network_key.begin(), network_key.end(), msg.begin());
  it = std::copy(device_id.begin(), device_id.end(), it);
  std::copy(session_id.begin(), session_id.end(), it);
  return sha256(msg);
}

uint32_t peer_id_of(const DeviceId& id) {
  return (uint32_t{id[0]} << 24) | (uint32_t{id[1]} << 16) | (uint32_t{id[2]} << 8) | uint32_t{id[3]};
}

bool device_id_less(const DeviceId& a, const DeviceId& b) { return a < b; }  // bytewise = big-endian

MacAddress derive_adapter_mac(const DeviceId& device_id) {
  Bytes msg;
  append(msg, "tvm-mac");
  msg.insert(msg.end(), device_id.begin(), device_id.end());
  auto h = sha256(msg);
  MacAddress mac;
  std::copy(h.begin(), h.begin() + 6, mac.begin());
  mac[0] = static_cast<uint8_t>((mac[0] & 0xfc) | 0x02);
  return mac;
}

Ipv4 derive_virtual_ip(Ipv4 network, unsigned prefix, const DeviceId& device_id, uint32_t attempt) {
  std::array<uint8_t, 12> msg{};
  std::copy(device_id.begin(), device_id.end(), msg.begin());
  msg[8] = static_cast<uint8_t>(attempt >> 24);
  msg[9] = static_cast<uint8_t>(attempt >> 16);
  msg[10] = static_cast<uint8_t>(attempt >> 8);
  msg[11] = static_cast<uint8_t>(attempt);
  auto h = sha256(msg);
  uint32_t v = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
  // Callers check the prefix; clamp so a bad one can never shift past 32 bits or divide by 0.
  if (prefix < 1) prefix = 1;
  if (prefix > 30) prefix = 30;
  uint64_t hosts = (uint64_t{1} << (32 - prefix)) - 2;
  uint32_t base = network.value & prefix_mask(prefix);
  return Ipv4{static_cast<uint32_t>(base + 1 + (v % hosts))};
}

std::string presence_topic(std::string_view base_topic, const DeviceId& device_id) {
  return strf("{}/p/{}", base_topic, hex_encode(device_id));
}

std::string subscription_filter(std::string_view base_topic) { return strf("{}/p/+", base_topic); }

std::string mqtt_client_id(const DeviceId& device_id, std::span<const uint8_t, 8> run_part) {
  return "zel-" + hex_encode(device_id) + "-" + hex_encode(run_part);
}

std::string peer_id_hex(uint32_t peer_id) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = digits[peer_id & 0xF];
    peer_id >>= 4;
  }
  return out;
}

}  // namespace tovmira
