// STUN messages (RFC 5389 framing) for the keepalive, the NAT check and the TURN client.
//
//   0      2      4            8                 20
//   | type | len  | 0x2112A442 | transaction id  | attributes ...
//   attribute: | type (2) | length (2) | value | zero padding to 4 |
//
// Integers big-endian; `len` counts the attribute bytes after the header. No FINGERPRINT.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundations/crypto.hpp"
#include "foundations/net.hpp"

namespace tovmira {

inline constexpr uint32_t STUN_COOKIE = 0x2112A442;
inline constexpr std::size_t STUN_HEADER = 20;

inline constexpr uint16_t STUN_BINDING_REQUEST = 0x0001;
inline constexpr uint16_t STUN_BINDING_SUCCESS = 0x0101;

inline constexpr uint16_t STUN_ATTR_MAPPED_ADDRESS = 0x0001;
inline constexpr uint16_t STUN_ATTR_MESSAGE_INTEGRITY = 0x0008;
inline constexpr uint16_t STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020;
inline constexpr uint16_t STUN_ATTR_SOFTWARE = 0x8022;

using TransactionId = std::array<uint8_t, 12>;

struct StunAttribute {
  uint16_t type = 0;
  Bytes value;
  bool operator==(const StunAttribute&) const = default;
};

struct StunMessage {
  uint16_t type = 0;
  TransactionId txid{};
  std::vector<StunAttribute> attributes;  // in message order
};

// The attributes padded in the given order; with a key, MESSAGE-INTEGRITY (HMAC-SHA1 over
// everything before it, the length already counting it) is appended.
Bytes stun_encode(uint16_t type, const TransactionId& txid, std::span<const StunAttribute> attributes,
                  std::optional<ByteView> key = std::nullopt);
// None when shorter than the header, the top bits of the type are set, the cookie differs or
// the announced length runs past the datagram. An attribute running past the end stops the
// reading; those before it are kept.
std::optional<StunMessage> stun_decode(ByteView datagram);

// 0, family 1, port ^ 0x2112, address ^ 0x2112A442.
std::array<uint8_t, 8> stun_xor_address_value(const Endpoint& ep);
// The address of an XOR address value of family 1 (at least 8 bytes); none otherwise.
std::optional<Endpoint> stun_xor_address(ByteView value);
// The first attribute of this type, or null.
const StunAttribute* stun_find(std::span<const StunAttribute> attributes, uint16_t type);
const StunAttribute* stun_find(const StunMessage& msg, uint16_t type);

// Mapped address of a Binding success: the first XOR-MAPPED-ADDRESS when usable, else the
// first MAPPED-ADDRESS when usable.
std::optional<Endpoint> stun_mapped_address(const StunMessage& msg);

// A Binding request with the one SOFTWARE attribute "tovmira".
Bytes stun_binding_request(const TransactionId& txid);
// A fresh transaction id from the system's random source.
TransactionId stun_new_txid();

}  // namespace tovmira
