// What a network derives from its secret and topic, and from a device's id.
#pragma once
#include <cstdint>
#include <span>
#include <expected>
#include <string>
#include <string_view>

#include "engine/engine_shared.hpp"
#include "engine/peer.hpp"
#include "foundations/crypto.hpp"
#include "foundations/datadir.hpp"
#include "foundations/net.hpp"

namespace tovmira {

// Sealing key of presence; the topic as configured (slashes kept).
Key32 derive_network_key(std::string_view secret, std::string_view topic);
// 24 lowercase hex digits; the topic as configured (slashes kept).
std::string derive_topic_id(std::string_view topic, std::string_view secret);
// The topic without leading and trailing '/', "/", the topic id; or the topic's refusal
// (topic_error) with the topic as set.
std::expected<std::string, std::string> derive_base_topic(std::string_view topic, std::string_view secret);
// A device's packet key for one run.
Key32 derive_packet_key(const Key32& network_key, const DeviceId& device_id, const SessionId& session_id);
// First 4 device id bytes, big-endian.
uint32_t peer_id_of(const DeviceId& device_id);
// Big-endian comparison of two device ids.
bool device_id_less(const DeviceId& a, const DeviceId& b);
// A host address of network/prefix (prefix 8..30), never the network or broadcast address.
Ipv4 derive_virtual_ip(Ipv4 network, unsigned prefix, const DeviceId& device_id, uint32_t attempt);

// The adapter's MAC: locally administered, unicast, from the device id, so that a restart
// keeps the address that peers' ARP caches hold.
MacAddress derive_adapter_mac(const DeviceId& device_id);

// "{base}/p/{device id hex}": the device's presence topic and the MQTT will topic.
std::string presence_topic(std::string_view base_topic, const DeviceId& device_id);
// "{base}/p/+"
std::string subscription_filter(std::string_view base_topic);
// "zel-{device id hex}-{run part hex}". The device id is in every presence topic; the random
// part, new at each network start, keeps anyone else from taking over our broker session.
std::string mqtt_client_id(const DeviceId& device_id, std::span<const uint8_t, 8> run_part);
// "%08x"
std::string peer_id_hex(uint32_t peer_id);

}  // namespace tovmira
