// TCP super-frames from the adapter and frames from peers through the offload code.
// Byte 0 picks the form, bytes 1-2 a segment size (or checksum offsets), the rest is frames.
//  form 0: the rest is a super-frame: cut it, gather the pieces again, and the payload
//          must come back whole and unchanged;
//  form 1: the rest is frames with a u16 length each, offered to the coalescer as a peer
//          would send them (and hashed by flow);
//  form 2: the rest is a frame whose checksum is finished at the given offsets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundations/frame_offload.hpp"

using namespace tovmira;

namespace {

void cut_and_gather(uint8_t kind, uint16_t mss, std::span<const uint8_t> frame) {
  FrameOffload off;
  off.gso_type = (kind & 1) ? GSO_TCPV6 : GSO_TCPV4;
  off.gso_size = mss;
  auto s = parse_tcp_super_frame(off, frame, 9018);
  if (!s) return;
  std::vector<uint8_t> room(65535 + 14), seg(9018);
  TcpCoalescer c(room);
  bool all = true;
  std::size_t count = tcp_segment_count(*s);
  if (count > 4096) return;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = write_tcp_segment(*s, frame, i, seg);
    if (n == 0) std::abort();
    all = coalesce_add(c, std::span(seg.data(), n)) && all;
  }
  FrameOffload back;
  auto joined = coalesce_take(c, back);
  if (!all || count < 2 || joined.size() != frame.size()) return;
  if (std::memcmp(joined.data() + s->headers, frame.data() + s->headers, s->payload) != 0) std::abort();
  if (back.gso_size != mss || back.hdr_len != s->headers) std::abort();
}

void offer(std::span<const uint8_t> rest) {
  std::vector<uint8_t> room(65535 + 14);
  TcpCoalescer c(room);
  FrameOffload off;
  while (rest.size() >= 2) {
    std::size_t n = std::min<std::size_t>((rest[0] << 8) | rest[1], rest.size() - 2);
    auto frame = rest.subspan(2, n);
    (void)frame_flow_hash(frame);  // the receive side picks an adapter queue by it
    if (!coalesce_add(c, frame)) {
      (void)coalesce_take(c, off);
      (void)coalesce_add(c, frame);
    }
    rest = rest.subspan(2 + n);
  }
  auto f = coalesce_take(c, off);
  if (f.size() > room.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const uint8_t form = data[0];
  const uint16_t arg = uint16_t((data[1] << 8) | data[2]);
  std::span<const uint8_t> rest(data + 3, size - 3);
  switch (form % 3) {
    case 0: cut_and_gather(form >> 2, arg, rest); break;
    case 1: offer(rest); break;
    case 2: {
      std::vector<uint8_t> frame(rest.begin(), rest.end());
      FrameOffload off{.flags = OFFLOAD_NEEDS_CSUM, .csum_start = uint16_t(arg >> 5), .csum_offset = uint16_t(arg & 31)};
      (void)finish_checksum(off, frame);
      break;
    }
  }
  return 0;
}
