#include "engine/stun.hpp"

#include <string_view>

#include "engine/peer_packet.hpp"
#include "platform/random.hpp"

namespace tovmira {

namespace {

constexpr std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::optional<Endpoint> plain_address(ByteView value, bool xored) {
  if (value.size() < 8 || value[1] != 1) return std::nullopt;
  uint16_t port = get_u16(value.data() + 2);
  uint32_t ip = get_u32(value.data() + 4);
  if (xored) {
    port ^= uint16_t(STUN_COOKIE >> 16);
    ip ^= STUN_COOKIE;
  }
  return Endpoint{Ipv4{ip}, port};
}

}  // namespace

Bytes stun_encode(uint16_t type, const TransactionId& txid, std::span<const StunAttribute> attributes,
                  std::optional<ByteView> key) {
  std::size_t body = 0;
  for (const auto& a : attributes) body += 4 + padded(a.value.size());
  Bytes out(STUN_HEADER + body + (key ? 24 : 0), 0);
  put_u16(out.data(), type);
  put_u16(out.data() + 2, uint16_t(body + (key ? 24 : 0)));
  put_u32(out.data() + 4, STUN_COOKIE);
  std::copy(txid.begin(), txid.end(), out.begin() + 8);
  std::size_t at = STUN_HEADER;
  for (const auto& a : attributes) {
    put_u16(out.data() + at, a.type);
    put_u16(out.data() + at + 2, uint16_t(a.value.size()));
    std::copy(a.value.begin(), a.value.end(), out.begin() + long(at + 4));
    at += 4 + padded(a.value.size());
  }
  if (key) {
    auto mac = hmac_sha1(*key, ByteView(out.data(), at));
    put_u16(out.data() + at, STUN_ATTR_MESSAGE_INTEGRITY);
    put_u16(out.data() + at + 2, 20);
    std::copy(mac.begin(), mac.end(), out.begin() + long(at + 4));
  }
  return out;
}

std::optional<StunMessage> stun_decode(ByteView d) {
  if (d.size() < STUN_HEADER || d[0] >= 64 || get_u32(d.data() + 4) != STUN_COOKIE) return std::nullopt;
  const std::size_t end = STUN_HEADER + get_u16(d.data() + 2);
  if (end > d.size()) return std::nullopt;
  StunMessage m;
  m.type = get_u16(d.data());
  std::copy(d.begin() + 8, d.begin() + 20, m.txid.begin());
  std::size_t at = STUN_HEADER;
  while (at + 4 <= end) {
    const uint16_t type = get_u16(d.data() + at);
    const std::size_t len = get_u16(d.data() + at + 2);
    if (at + 4 + len > d.size()) break;
    m.attributes.push_back({type, Bytes(d.begin() + long(at + 4), d.begin() + long(at + 4 + len))});
    at += 4 + padded(len);
  }
  return m;
}

std::array<uint8_t, 8> stun_xor_address_value(const Endpoint& ep) {
  std::array<uint8_t, 8> v{};
  v[1] = 1;
  put_u16(v.data() + 2, uint16_t(ep.port ^ (STUN_COOKIE >> 16)));
  put_u32(v.data() + 4, ep.ip.value ^ STUN_COOKIE);
  return v;
}

std::optional<Endpoint> stun_xor_address(ByteView value) { return plain_address(value, true); }

const StunAttribute* stun_find(std::span<const StunAttribute> attributes, uint16_t type) {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

const StunAttribute* stun_find(const StunMessage& msg, uint16_t type) { return stun_find(msg.attributes, type); }

std::optional<Endpoint> stun_mapped_address(const StunMessage& msg) {
  if (const auto* x = stun_find(msg, STUN_ATTR_XOR_MAPPED_ADDRESS))
    if (auto ep = plain_address(x->value, true)) return ep;
  if (const auto* m = stun_find(msg, STUN_ATTR_MAPPED_ADDRESS))
    if (auto ep = plain_address(m->value, false)) return ep;
  return std::nullopt;
}

Bytes stun_binding_request(const TransactionId& txid) {
  // The product's name in lower case, as every request of ours carries it.
  static const StunAttribute software{STUN_ATTR_SOFTWARE, Bytes{'t', 'o', 'v', 'm', 'i', 'r', 'a'}};
  return stun_encode(STUN_BINDING_REQUEST, txid, std::span(&software, 1));
}

TransactionId stun_new_txid() {
  TransactionId id{};
  random_bytes(id);
  return id;
}

}  // namespace tovmira
