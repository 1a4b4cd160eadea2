// Responses from the TURN server: any bytes, made to answer the client's pending request so
// the fuzzer reaches every response path. The first byte picks the request (Allocate,
// ChannelBind, Refresh, CreatePermission); the rest is split into up to four datagrams.
#include <cstddef>
#include <cstdint>

#include "engine/turn_client.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const Endpoint server{Ipv4{0xCB007101}, 3478};
  TurnClient c = make_turn_client("alice", "pwA", server);
  TurnSender send = [](std::span<const uint8_t>, const Endpoint&) {};
  EngineInstant now = EngineInstant{} + std::chrono::seconds(1000);
  c.relayed = Endpoint{Ipv4{0xCB007101}, 49160};
  const Endpoint peer{Ipv4{0xC6336402}, 4500};
  switch (data[0] & 3) {
    case 0: turn_maintain(c, send, {}, now); c.relayed.reset(); break;
    case 1: turn_channel_bind(c, send, peer, now); break;
    case 2: c.allocated_at = now; turn_maintain(c, send, {peer}, now + std::chrono::seconds(400)); break;
    default: turn_send_request(c, send, TURN_CREATE_PERMISSION, {}, 0, now); break;
  }
  const std::size_t part = (size - 1 + 3) / 4;
  for (std::size_t at = 1; at < size; at += part) {
    Bytes d(data + at, data + std::min(size, at + part));
    if (d.size() >= 20 && !c.transactions.empty()) {
      const auto& id = c.transactions.begin()->first;
      std::copy(id.begin(), id.end(), d.begin() + 8);
      d[4] = 0x21, d[5] = 0x12, d[6] = 0xA4, d[7] = 0x42;
    }
    if (auto m = stun_decode(d)) (void)turn_handle_response(c, send, *m, now);
    now += std::chrono::seconds(3);
    turn_maintain(c, send, {peer}, now);
  }
  return 0;
}
