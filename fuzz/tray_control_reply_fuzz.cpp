// What comes back over the control port, and the kernel table rows the owner check reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/linux/proc_net_tcp.hpp"
#include "requests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = tovmira::control_reply_result(in);
  if (r) (void)r->size();
  for (bool v6 : {false, true}) (void)tovmira::parse_proc_net_tcp_peer(in, v6, 47820, 40000);
  return 0;
}
