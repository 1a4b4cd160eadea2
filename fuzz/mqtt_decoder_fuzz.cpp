// Broker bytes into the frame decoder and the PUBLISH parser. The first input byte picks how
// the rest is cut into reads, so split packets get exercised too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/mqtt_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = (data[0] % 64) + 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  // A small cap so oversize skipping is reached with small inputs.
  tovmira::MqttDecoder dec(data[0] & 0x80 ? 64 : tovmira::MQTT_MAX_PACKET);
  while (!in.empty()) {
    std::size_t n = chunk < in.size() ? chunk : in.size();
    dec.feed(in.first(n));
    in = in.subspan(n);
    for (;;) {
      auto p = dec.next();
      if (!p || !*p) break;
      if ((*p)->type() == tovmira::MQTT_TYPE_PUBLISH) (void)tovmira::mqtt_parse_publish(**p);
    }
    if (dec.buffered() > tovmira::MQTT_MAX_PACKET + 70) __builtin_trap();
  }
  return 0;
}
