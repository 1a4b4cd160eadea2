// What comes back over the control port, and the kernel table rows the owner check reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/loopback_peer.hpp"
#include "requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = tovmira::control_reply_result(in);
  if (r) (void)r->size();
  (void)tovmira::tcp_table_peer_uid(in, 47820, 40000);
  return 0;
}
