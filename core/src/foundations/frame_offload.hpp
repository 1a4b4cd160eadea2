// TCP super-frames between the adapter and the packet threads.
//
// With offloads on, the adapter hands over one large TCP frame (up to 64 KiB) where the wire
// would carry many MTU-sized ones, and takes such frames back; peers only ever see ordinary
// frames. Outbound, a super-frame is cut into frames of `gso_size` payload bytes each, with
// their own sequence numbers, IP lengths and ids and full checksums. Inbound, consecutive
// in-order segments of one TCP flow are gathered into one super-frame again, so the system's
// TCP receive runs once per batch instead of once per frame; so are runs of equal-sized
// datagrams of one UDP flow (game traffic), which the system cuts back into the very same
// datagrams. Anything else passes through.
//
//   FrameOffload off; n = read(off, buf)
//   off.gso_type == GSO_NONE: finish_checksum(off, frame)       (false: drop)
//   else: auto s = parse_tcp_super_frame(off, frame, max);     (none: drop)
//         for i < tcp_segment_count(*s): write_tcp_segment(*s, frame, i, out)
//   receive: coalesce_add(c, frame) or (flush: coalesce_take(c, off) -> write; add again,
//            else write the frame alone)
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tovmira {

// The offload description that travels with a frame (the fields of a virtio-net header).
struct FrameOffload {
  uint8_t flags = 0;     // OFFLOAD_NEEDS_CSUM, OFFLOAD_DATA_VALID
  uint8_t gso_type = 0;  // GSO_NONE, GSO_TCPV4, GSO_TCPV6, optionally | GSO_ECN
  uint16_t hdr_len = 0;  // bytes of headers before the segmented payload
  uint16_t gso_size = 0;  // payload bytes per segment
  uint16_t csum_start = 0;   // the checksum covers frame[csum_start ..]
  uint16_t csum_offset = 0;  // and is stored at csum_start + csum_offset
};
inline constexpr uint8_t OFFLOAD_NEEDS_CSUM = 1;
inline constexpr uint8_t OFFLOAD_DATA_VALID = 2;
inline constexpr uint8_t GSO_NONE = 0;
inline constexpr uint8_t GSO_TCPV4 = 1;
inline constexpr uint8_t GSO_TCPV6 = 4;
inline constexpr uint8_t GSO_UDP_L4 = 5;  // written only: datagrams of one size, cut by the system
inline constexpr uint8_t GSO_ECN = 0x80;

// The one's complement sum of `data` added to `acc` (a running, unfolded sum of big-endian
// 16-bit words; `data` must start at an even offset of the summed range).
uint64_t checksum_add(std::span<const uint8_t> data, uint64_t acc);
// The 16-bit one's complement sum of a running sum (not complemented).
uint16_t checksum_fold(uint64_t acc);

// Completes a checksum the system left to be done (OFFLOAD_NEEDS_CSUM): the field holds the
// pseudo-header sum and the checksum covers the frame from csum_start on. False when the
// offsets lie outside the frame. Frames without the flag are left alone.
bool finish_checksum(const FrameOffload& off, std::span<uint8_t> frame);

// A TCP super-frame, checked and measured: Ethernet with up to two VLAN tags, IPv4 (options
// allowed, not a fragment) or IPv6 (hop-by-hop and destination options allowed), then TCP.
struct TcpSuperFrame {
  bool v6 = false;
  std::size_t l3 = 14;      // IP header offset
  std::size_t l4 = 0;       // TCP header offset
  std::size_t headers = 0;  // bytes up to the end of the TCP options
  std::size_t payload = 0;  // bytes behind the headers
  std::size_t mss = 0;      // payload bytes per segment
};
// None when the frame is no TCP super-frame of the offload's kind, when gso_size is 0 or when
// one segment would be longer than max_segment_frame.
std::optional<TcpSuperFrame> parse_tcp_super_frame(const FrameOffload& off, std::span<const uint8_t> frame,
                                                   std::size_t max_segment_frame);
std::size_t tcp_segment_count(const TcpSuperFrame& s);
// Writes segment `index` (headers copied, lengths, id, sequence, flags and checksums made for
// it) into out. Returns its frame length, 0 when out is too small or index is past the end.
std::size_t write_tcp_segment(const TcpSuperFrame& s, std::span<const uint8_t> frame, std::size_t index,
                              std::span<uint8_t> out);

// Pending super-frame of the receive side. `room` is the caller's buffer; the super-frame
// never grows past it or past 64 KiB of IP packet.
// A hash of a frame's IP flow (addresses, protocol, and the ports of TCP and UDP when the
// packet is not a fragment): frames of one flow get one value. 0 for frames that are not IP.
uint32_t frame_flow_hash(std::span<const uint8_t> frame);

struct TcpCoalescer {
  explicit TcpCoalescer(std::span<uint8_t> room) : room(room) {}
  std::span<uint8_t> room;
  std::size_t len = 0;       // bytes pending in room
  std::size_t segments = 0;  // frames gathered
  bool udp = false;     // datagrams of one UDP flow, not TCP segments
  bool v6 = false;
  bool closed = false;  // a short or pushed segment ended the batch
  std::size_t l4 = 0, headers = 0, mss = 0;
  uint32_t next_seq = 0;  // TCP: the next sequence number; UDP over IPv4: the next IP id
};
// Takes `frame` into the pending super-frame, or starts one with it when none is pending.
// False when it does not fit: not a plain TCP segment with data or UDP datagram, without valid
// checksums, another flow, out of order, or the batch is closed or full. Then take what is pending and offer the
// frame again; refused twice, it goes out alone.
bool coalesce_add(TcpCoalescer& c, std::span<const uint8_t> frame);
// The pending frame, with its offload header, and empties the coalescer: one segment comes
// back as it was (marked checksum-checked), several as one super-frame. Empty when none.
std::span<const uint8_t> coalesce_take(TcpCoalescer& c, FrameOffload& off);

}  // namespace tovmira
