// Presence from the broker: the opener, the text parser and the whole handler.
// First byte: 0 parses the rest as a presence text, 1 opens the rest as a sealed message,
// anything else seals the rest (so the fuzzer reaches the handler's checks) and hands it to
// handle_presence as a message of a fixed peer.
#include <cstddef>
#include <cstdint>

#include "engine/derive.hpp"
#include "engine/presence.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const Key32 key = derive_network_key("fuzz", "fuzz");
  constexpr uint32_t own_peer = 0x20000001;
  ByteView rest(data + 1, size - 1);
  switch (data[0]) {
    case 0: {
      auto p = parse_presence_text(utf8_lossy(rest), own_peer);
      // What one presence may make us probe stays bounded, and nothing unprintable is kept.
      if (p.info.candidates.size() > MAX_CANDIDATES || p.info.open_addresses.size() > MAX_OPEN_ADDRESSES)
        __builtin_trap();
      for (const std::string* t : {&p.info.version, &p.info.os, &p.info.relay_report, &p.info.ignored_report})
        for (unsigned char c : *t)
          if (c < 0x20 || c == 0x7f) __builtin_trap();
      break;
    }
    case 1:
      (void)open_presence(key, rest, own_peer);
      break;
    default: {
      static const DeviceId own{0x20, 0, 0, 1, 0, 0, 0, 0};
      static const DeviceId peer{0x10, 0, 0, 2, 1, 2, 3, 4};
      static const std::string base = *derive_base_topic("fuzz", "fuzz");
      PresenceSelf self{key, own, SessionId{}, peer_id_of(own), "0.1.30"};
      EngineShared shared{UdpSocket{}, Key32{}, self.peer_id, std::nullopt, nullptr,
                          std::make_shared<std::atomic<bool>>(false)};
      SharedStatus status;
      VirtualAddress addr{Ipv4{0x0A4D0102}, 0, false, Ipv4{0x0A4D0000}, 16};
      bool dirty = false;
      std::optional<EngineInstant> echo = EngineClock::now();
      PresenceHooks hooks;
      hooks.turn_configured = true;
      hooks.turn_binding = [](const Endpoint&) { return std::optional<TurnBinding>(TurnBinding{0x4000, true}); };
      PresenceMemory memory;
      PresenceContext ctx{self, shared, status, addr, dirty, echo, int32_t{1}, 1000, 1'700'000'000, hooks, memory};
      std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
      Bytes sealed = seal_presence(key, text);
      const DeviceId& from = (data[0] & 1) ? own : peer;
      handle_presence(ctx, presence_topic(base, from), sealed);
      handle_presence(ctx, presence_topic(base, from), sealed);  // the same again: update path
      handle_presence(ctx, presence_topic(base, from), ByteView{});
      handle_presence(ctx, presence_topic(base, from), sealed);  // back after the "left"
      ctx.now_ms += SESSION_SILENT_MS;
      presence_housekeeping(ctx);
      if (auto p = find_peer(shared, peer_id_of(peer))) {
        PeerInfo info = peer_info_clone(*p);
        if (info.candidates.size() > MAX_CANDIDATES || info.open_addresses.size() > MAX_OPEN_ADDRESSES)
          __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
