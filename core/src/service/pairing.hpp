// Short-code pairing: the creator keeps a sealed copy of its open invite code as a retained
// message on a topic derived from the short code; the joiner derives the same key and topic,
// opens the offer, answers with its name and clears it. The pairing server sees only a hashed
// topic and sealed bytes.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mqtt_client.hpp"
#include "foundations/config.hpp"
#include "foundations/crypto.hpp"

namespace tovmira {

struct PairingKeys {
  Key32 key;
  std::string box_id;  // 32 lowercase hex digits
};
// From a normalised code (normalize_short_code).
PairingKeys derive_pairing_keys(std::string_view code);
// `pair_topic` without trailing '/', then "/" and the box id.
std::string pairing_topic(const Config& cfg, std::string_view box_id);
// The pairing server's client settings: host and port from `pair_mqtt` (a port is required),
// TLS with a verified certificate from `pair_mqtt_tls`, a fresh "zuq-" client id.
std::expected<MqttConfig, std::string> pairing_mqtt_config(const Config& cfg, std::string_view will_topic);

inline constexpr uint64_t PAIRING_VALID_S = 600;
inline constexpr uint64_t PAIRING_CLOCK_GRACE_S = 120;
inline constexpr std::size_t PAIRING_ANSWER_MAX = 256;

// The offer: "ZR1", then the sealed expiry (u64 big-endian) and open code.
Bytes seal_offer(const Key32& key, uint64_t expiry, std::string_view open_code);
struct PairingOffer {
  uint64_t expiry = 0;
  std::string open_code;
};
// The joiner's checks, in order, with their texts: does not open, damaged, expired (120 s of
// grace for clocks that differ), code not UTF-8.
std::expected<PairingOffer, std::string> open_offer(const Key32& key, ByteView payload, uint64_t now);
Bytes seal_answer(const Key32& key, std::string_view device_name);
// The joiner's cleaned name, or none for anything but UTF-8 of at most 256 bytes without
// control characters.
std::optional<std::string> open_answer(const Key32& key, ByteView payload);
// The creator's reply to an answer, on the box's "/h" topic: the answer's own nonce (its first
// 12 bytes) sealed under the key. Only the joiner that sent that answer takes it.
Bytes seal_confirmation(const Key32& key, ByteView answer);
bool confirms(const Key32& key, ByteView confirmation, ByteView answer);

struct PairCreated {
  std::string code;  // with hyphens
  uint64_t expiry = 0;
};
// The start of a session's final status when its offer never got up: "failed: cannot reach the
// pairing server {pair_mqtt} ({why})", or "cannot publish to" once it had connected.
inline constexpr std::string_view PAIRING_FAILED_PREFIX = "failed: ";

// Replaces any running session; its thread starts at once. A `pair_topic` that `set` would
// refuse is refused here with the same text.
std::expected<PairCreated, std::string> pair_create(const Config& cfg);
// "none", "waiting {seconds} {code}", or the stored status text ("failed: …" included).
std::string pair_status();
void pair_cancel();
// pair_cancel, then waits up to `wait` for every session thread to finish, so that the offer
// is gone before the process ends. True when they all finished.
bool pair_cancel_and_wait(std::chrono::milliseconds wait);
// The open code behind a normalised short code; blocks for about 20 s at the most.
std::expected<std::string, std::string> join_short_code(std::string_view code, const Config& cfg);

// Any pasted code to an open code: open codes as they are (without white space), locked ones
// with their password, short ones through the pairing server. cfg is not changed.
std::expected<std::string, std::string> resolve_invite_code(std::string_view code, std::string_view password,
                                                            const Config& cfg);

// Test seams; a member left empty (or zero) keeps the real one.
using MqttRunner = std::function<void(MqttConfig, ChannelPtr<MqttCommand>, ChannelPtr<MqttEvent>,
                                      std::shared_ptr<const std::atomic<bool>>)>;
struct PairingSeams {
  MqttRunner mqtt;
  std::function<uint64_t()> unix_now;   // wall-clock seconds
  std::function<uint64_t()> random_m;   // the 64 random bits a code is made from
  std::chrono::milliseconds join_wait{0};
  std::chrono::milliseconds republish_every{0};  // the creator's offer put back this often
  std::chrono::milliseconds reach_wait{0};       // the creator's offer must be up this soon
};
void set_pairing_seams(PairingSeams seams);

}  // namespace tovmira
