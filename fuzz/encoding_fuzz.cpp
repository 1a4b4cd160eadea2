// hex_decode, base64_decode and split_host_port over arbitrary text, with round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundations/encoding.hpp"
#include "foundations/net.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto bytes = hex_decode(text)) {
    if (bytes->size() * 2 != text.size()) std::abort();
    if (hex_decode(hex_encode(*bytes)) != bytes) std::abort();
  }
  if (auto bytes = base64_decode(text)) {
    if (bytes->size() > text.size()) std::abort();
    for (bool url : {false, true})
      if (base64_decode(base64_encode(*bytes, url)) != bytes) std::abort();
  }
  std::span<const uint8_t> raw(data, size);
  for (bool url : {false, true}) {
    auto back = base64_decode(base64_encode(raw, url));
    if (!back || !std::equal(back->begin(), back->end(), raw.begin(), raw.end())) std::abort();
  }

  auto [host, port] = split_host_port(text, 3478);
  if (host.size() > text.size()) std::abort();
  (void)port;
  (void)to_wide(text);
  return 0;
}
