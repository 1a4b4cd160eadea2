// Output of the host tools: the metric query answers of both tool families and the text of a
// failed run's log line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapter/host_setup.hpp"
#include "adapter/tap_adapter.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto netsh = make_netsh_commands();
  static const auto ipnft = make_ip_nft_commands("/usr/sbin/ip", "/usr/sbin/nft");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  parsed_fixed_metric(text);
  netsh->metric_plan("<<if:{A}>>", "<<ifps:{A}>>", text);
  ipnft->metric_plan("<<if:zel0>>", "", text);
  auto half = text.size() / 2;
  failed_output_text(text.substr(0, half), text.substr(half));
  vpn_label(text.substr(0, half), text.substr(half));
  return 0;
}
