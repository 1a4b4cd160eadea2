// Router answers to NAT-PMP and PCP requests, and router announcements: each acceptance test and field reader on
// arbitrary datagrams (the first byte picks the internal port and nonce the reader expects).
#include <cstddef>
#include <cstdint>

#include "engine/port_mapping.hpp"

using namespace tovmira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView d(data + 1, size - 1);
  PcpNonce nonce{};
  nonce.fill(data[0]);
  unsigned sum = 0;
  if (auto a = parse_natpmp_external(d)) sum += a->result + a->external.value;
  if (auto a = parse_natpmp_map(d, uint16_t(data[0] * 257))) sum += a->external_port + a->lifetime;
  if (auto a = parse_pcp_answer(d, nonce)) sum += a->result + a->external.port + a->lifetime + a->epoch;
  if (auto e = parse_router_announcement(d)) sum += *e;
  return sum == 0xdeadbeef;
}
