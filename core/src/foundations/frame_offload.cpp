#include "foundations/frame_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tovmira {

namespace {

constexpr std::size_t ETH = 14;
constexpr std::size_t IPV6_HEADER = 40;
constexpr std::size_t TCP_MIN = 20;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr std::size_t UDP_HEADER = 8;
// The most datagrams the system cuts from one UDP super-frame.
constexpr std::size_t UDP_MAX_SEGMENTS = 64;
constexpr std::size_t MAX_IP_PACKET = 65535;

constexpr uint8_t TCP_FIN = 0x01, TCP_SYN = 0x02, TCP_RST = 0x04, TCP_PSH = 0x08, TCP_ACK = 0x10, TCP_URG = 0x20,
                  TCP_ECE = 0x40, TCP_CWR = 0x80;

uint16_t rd16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t rd32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void wr16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The IP part and the TCP (or UDP) header of a frame, checked against the frame's bounds.
struct TcpView {
  uint8_t proto = PROTO_TCP;
  bool v6 = false;
  std::size_t l3 = ETH;  // behind the VLAN tags, when there are any
  std::size_t l4 = 0, headers = 0;
  std::size_t ip_end = 0;  // l3 + the IP packet length its header gives
};

constexpr int MAX_VLAN_TAGS = 2;     // 802.1Q, and 802.1ad with one inner tag
constexpr int MAX_IPV6_OPTIONS = 4;  // hop-by-hop and destination option headers

bool is_transport(uint8_t proto) { return proto == PROTO_TCP || proto == PROTO_UDP; }

std::optional<TcpView> parse_transport(std::span<const uint8_t> f) {
  if (f.size() < ETH) return std::nullopt;
  TcpView v;
  uint16_t type = rd16(f.data() + 12);
  for (int tags = 0; (type == 0x8100 || type == 0x88A8) && tags < MAX_VLAN_TAGS; ++tags) {
    if (f.size() < v.l3 + 4) return std::nullopt;
    type = rd16(f.data() + v.l3 + 2);
    v.l3 += 4;
  }
  const std::size_t l3 = v.l3;
  const uint8_t* ip = f.data() + l3;
  if (type == 0x0800) {
    if (f.size() < l3 + 20 || (ip[0] >> 4) != 4) return std::nullopt;
    const std::size_t ihl = std::size_t(ip[0] & 0x0f) * 4;
    if (ihl < 20 || l3 + ihl > f.size() || !is_transport(ip[9])) return std::nullopt;
    v.proto = ip[9];
    if ((rd16(ip + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment (MF or an offset)
    v.l4 = l3 + ihl;
    v.ip_end = l3 + rd16(ip + 2);
  } else if (type == 0x86DD) {
    if (f.size() < l3 + IPV6_HEADER || (ip[0] >> 4) != 6) return std::nullopt;
    v.v6 = true;
    uint8_t next = ip[6];
    v.l4 = l3 + IPV6_HEADER;
    // Option headers leave the pseudo-header alone; routing and fragment headers are not cut.
    for (int n = 0; (next == 0 || next == 60) && n < MAX_IPV6_OPTIONS; ++n) {
      if (v.l4 + 8 > f.size()) return std::nullopt;
      next = f[v.l4];
      v.l4 += (std::size_t(f[v.l4 + 1]) + 1) * 8;
    }
    if (!is_transport(next)) return std::nullopt;
    v.proto = next;
    v.ip_end = l3 + IPV6_HEADER + rd16(ip + 4);
  } else {
    return std::nullopt;
  }
  if (v.proto == PROTO_UDP) {
    if (v.l4 + UDP_HEADER > f.size()) return std::nullopt;
    v.headers = v.l4 + UDP_HEADER;
    return v;
  }
  if (v.l4 + TCP_MIN > f.size()) return std::nullopt;
  const std::size_t doff = std::size_t(f[v.l4 + 12] >> 4) * 4;
  if (doff < TCP_MIN || v.l4 + doff > f.size()) return std::nullopt;
  v.headers = v.l4 + doff;
  return v;
}

std::optional<TcpView> parse_tcp(std::span<const uint8_t> f) {
  auto v = parse_transport(f);
  if (v && v->proto != PROTO_TCP) return std::nullopt;
  return v;
}

// The pseudo-header sum for a TCP (or UDP) segment of tcp_len bytes.
uint64_t pseudo_sum(std::span<const uint8_t> f, std::size_t l3, bool v6, std::size_t tcp_len,
                    uint8_t proto = PROTO_TCP) {
  const uint8_t* ip = f.data() + l3;
  uint64_t acc = v6 ? checksum_add(std::span(ip + 8, 32), 0) : checksum_add(std::span(ip + 12, 8), 0);
  return acc + proto + tcp_len;
}

void set_ipv4_checksum(uint8_t* ip, std::size_t ihl) {
  wr16(ip + 10, 0);
  wr16(ip + 10, uint16_t(~checksum_fold(checksum_add(std::span<const uint8_t>(ip, ihl), 0))));
}

// Sets the IP length fields for a frame of `len` bytes.
void set_ip_length(std::span<uint8_t> f, std::size_t l3, bool v6, std::size_t l4, std::size_t len) {
  uint8_t* ip = f.data() + l3;
  if (v6) {
    wr16(ip + 4, uint16_t(len - l3 - IPV6_HEADER));
  } else {
    wr16(ip + 2, uint16_t(len - l3));
    set_ipv4_checksum(ip, l4 - l3);
  }
}

bool ipv4_header_valid(std::span<const uint8_t> f, std::size_t l3, std::size_t l4) {
  return checksum_fold(checksum_add(f.subspan(l3, l4 - l3), 0)) == 0xffff;
}

bool l4_checksum_valid(std::span<const uint8_t> f, const TcpView& v) {
  const std::size_t len = v.ip_end - v.l4;
  return checksum_fold(checksum_add(f.subspan(v.l4, len), pseudo_sum(f, v.l3, v.v6, len, v.proto))) == 0xffff;
}

// Whether the IP header of f equals that of the pending first frame p in all but its lengths,
// id and checksum.
bool same_ip_header(const uint8_t* f, const uint8_t* p, bool v6, std::size_t l4) {
  if (v6) return std::memcmp(f + ETH, p + ETH, 4) == 0 && std::memcmp(f + ETH + 6, p + ETH + 6, 34) == 0;
  return std::memcmp(f + ETH, p + ETH, 2) == 0 && std::memcmp(f + ETH + 6, p + ETH + 6, 4) == 0 &&
         std::memcmp(f + ETH + 12, p + ETH + 12, l4 - ETH - 12) == 0;
}

// The first frame of a batch, whose headers the others must match.
void start_batch(TcpCoalescer& c, std::span<const uint8_t> frame, const TcpView& v) {
  std::memcpy(c.room.data(), frame.data(), frame.size());
  c.len = frame.size();
  c.udp = v.proto == PROTO_UDP;
  c.v6 = v.v6;
  c.l4 = v.l4;
  c.headers = v.headers;
  c.mss = frame.size() - v.headers;
  c.closed = false;
}

// Consecutive datagrams of one UDP flow, all of one size but the last, become one super-frame
// that the system cuts back into the same datagrams: same headers but for lengths and
// checksums, and (IPv4) ids that go up by one, as the system numbers the pieces it cuts.
bool coalesce_add_udp(TcpCoalescer& c, std::span<const uint8_t> frame, const TcpView& v) {
  if (v.ip_end != frame.size() || v.headers >= frame.size()) return false;  // padded, cut or empty
  if (v.l3 != ETH || (v.v6 && v.l4 != ETH + IPV6_HEADER)) return false;
  const uint8_t* f = frame.data();
  if (rd16(f + v.l4 + 4) != frame.size() - v.l4 || rd16(f + v.l4 + 6) == 0) return false;  // no checksum
  const std::size_t payload = frame.size() - v.headers;
  const uint8_t* p = c.room.data();
  if (c.segments > 0) {
    if (!c.udp || c.closed || v.v6 != c.v6 || v.l4 != c.l4 || payload > c.mss) return false;
    if (c.segments >= UDP_MAX_SEGMENTS || c.len - ETH + payload > MAX_IP_PACKET || c.len + payload > c.room.size())
      return false;
    if (std::memcmp(f, p, ETH) != 0 || !same_ip_header(f, p, c.v6, c.l4)) return false;
    if (std::memcmp(f + c.l4, p + c.l4, 4) != 0) return false;  // ports
    if (!c.v6 && rd16(f + ETH + 4) != uint16_t(c.next_seq)) return false;
  } else if (frame.size() > c.room.size()) {
    return false;
  }
  if (!v.v6 && !ipv4_header_valid(frame, ETH, v.l4)) return false;
  if (!l4_checksum_valid(frame, v)) return false;

  if (c.segments == 0) {
    start_batch(c, frame, v);
    c.next_seq = v.v6 ? 0 : rd16(f + ETH + 4);
  } else {
    std::memcpy(c.room.data() + c.len, f + v.headers, payload);
    c.len += payload;
  }
  ++c.segments;
  c.next_seq = uint16_t(c.next_seq + 1);
  if (payload < c.mss) c.closed = true;
  return true;
}

}  // namespace

uint64_t checksum_add(std::span<const uint8_t> data, uint64_t acc) {
  // The one's complement sum does not care about byte order: sum words as the machine loads
  // them, then turn the folded result into big-endian order once.
  const uint8_t* p = data.data();
  std::size_t n = data.size();
  uint64_t a = 0, b = 0;
  while (n >= 16) {
    uint64_t w0, w1;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    a += (w0 & 0xffffffffu) + (w0 >> 32);
    b += (w1 & 0xffffffffu) + (w1 >> 32);
    p += 16;
    n -= 16;
  }
  uint8_t tail[16] = {};
  std::memcpy(tail, p, n);  // zero padding keeps an odd last byte in its place
  for (std::size_t k = 0; k < 16; k += 8) {
    uint64_t w;
    std::memcpy(&w, tail + k, 8);
    a += (w & 0xffffffffu) + (w >> 32);
  }
  uint16_t native = checksum_fold(a + (b & 0xffffffffu) + (b >> 32));
  if constexpr (std::endian::native == std::endian::little) native = std::byteswap(native);
  return acc + native;
}

uint16_t checksum_fold(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return uint16_t(acc);
}

bool finish_checksum(const FrameOffload& off, std::span<uint8_t> frame) {
  if (!(off.flags & OFFLOAD_NEEDS_CSUM)) return true;
  const std::size_t start = off.csum_start, at = std::size_t(off.csum_start) + off.csum_offset;
  if (start >= frame.size() || at + 2 > frame.size()) return false;
  uint16_t sum = uint16_t(~checksum_fold(checksum_add(frame.subspan(start), 0)));
  wr16(frame.data() + at, sum == 0 ? 0xffff : sum);
  return true;
}

std::optional<TcpSuperFrame> parse_tcp_super_frame(const FrameOffload& off, std::span<const uint8_t> frame,
                                                   std::size_t max_segment_frame) {
  const uint8_t kind = off.gso_type & uint8_t(~GSO_ECN);
  if (kind != GSO_TCPV4 && kind != GSO_TCPV6) return std::nullopt;
  auto v = parse_tcp(frame);
  if (!v || v->v6 != (kind == GSO_TCPV6) || off.gso_size == 0) return std::nullopt;
  if (v->headers + off.gso_size > max_segment_frame) return std::nullopt;
  TcpSuperFrame s;
  s.v6 = v->v6;
  s.l3 = v->l3;
  s.l4 = v->l4;
  s.headers = v->headers;
  s.payload = frame.size() - v->headers;
  s.mss = off.gso_size;
  return s;
}

std::size_t tcp_segment_count(const TcpSuperFrame& s) {
  if (s.mss == 0) return 0;
  return s.payload == 0 ? 1 : (s.payload + s.mss - 1) / s.mss;
}

std::size_t write_tcp_segment(const TcpSuperFrame& s, std::span<const uint8_t> frame, std::size_t index,
                              std::span<uint8_t> out) {
  const std::size_t count = tcp_segment_count(s);
  if (index >= count || s.headers + s.payload > frame.size()) return 0;
  const std::size_t from = index * s.mss;
  const std::size_t take = std::min(s.mss, s.payload - from);
  const std::size_t len = s.headers + take;
  if (out.size() < len) return 0;
  std::memcpy(out.data(), frame.data(), s.headers);
  std::memcpy(out.data() + s.headers, frame.data() + s.headers + from, take);
  std::span<uint8_t> f = out.first(len);
  uint8_t* ip = f.data() + s.l3;
  if (!s.v6) wr16(ip + 4, uint16_t(rd16(ip + 4) + index));  // the id goes up per segment
  set_ip_length(f, s.l3, s.v6, s.l4, len);
  uint8_t* tcp = f.data() + s.l4;
  wr32(tcp + 4, uint32_t(rd32(tcp + 4) + from));
  if (index + 1 < count) tcp[13] &= uint8_t(~(TCP_FIN | TCP_PSH));
  if (index > 0) tcp[13] &= uint8_t(~TCP_CWR);
  wr16(tcp + 16, 0);
  const std::size_t tcp_len = len - s.l4;
  wr16(tcp + 16, uint16_t(~checksum_fold(checksum_add(f.subspan(s.l4), pseudo_sum(f, s.l3, s.v6, tcp_len)))));
  return len;
}

bool coalesce_add(TcpCoalescer& c, std::span<const uint8_t> frame) {
  auto v = parse_transport(frame);
  if (!v) return false;
  if (v->proto == PROTO_UDP) return coalesce_add_udp(c, frame, *v);
  if (v->ip_end != frame.size() || v->headers >= frame.size()) return false;  // padded, cut or no data
  // Only plain frames are gathered: no VLAN tags, no IPv6 option headers.
  if (v->l3 != ETH || (v->v6 && v->l4 != ETH + IPV6_HEADER)) return false;
  const uint8_t flags = frame[v->l4 + 13];
  if ((flags & (TCP_FIN | TCP_SYN | TCP_RST | TCP_URG | TCP_ECE | TCP_CWR)) || !(flags & TCP_ACK)) return false;
  const std::size_t payload = frame.size() - v->headers;
  const uint32_t seq = rd32(frame.data() + v->l4 + 4);
  const uint8_t* p = c.room.data();
  if (c.segments > 0) {
    if (c.udp || c.closed || v->v6 != c.v6 || v->l4 != c.l4 || v->headers != c.headers || payload > c.mss) return false;
    if (seq != c.next_seq) return false;
    const std::size_t ip_len = c.len - ETH + payload;
    if (ip_len > MAX_IP_PACKET || c.len + payload > c.room.size()) return false;
    const uint8_t* f = frame.data();
    // Everything but lengths, ids, checksums and the push flag must match the first segment.
    if (std::memcmp(f, p, ETH) != 0 || !same_ip_header(f, p, c.v6, c.l4)) return false;
    const uint8_t* t = f + c.l4;
    const uint8_t* pt = p + c.l4;
    if (std::memcmp(t, pt, 4) != 0 || std::memcmp(t + 8, pt + 8, 5) != 0 || ((t[13] ^ pt[13]) & ~TCP_PSH) != 0 ||
        std::memcmp(t + 14, pt + 14, 2) != 0 || std::memcmp(t + 18, pt + 18, c.headers - c.l4 - 18) != 0)
      return false;
  } else if (frame.size() > c.room.size()) {
    return false;
  }
  if (!v->v6 && !ipv4_header_valid(frame, ETH, v->l4)) return false;
  if (!l4_checksum_valid(frame, *v)) return false;

  if (c.segments == 0) {
    start_batch(c, frame, *v);
  } else {
    std::memcpy(c.room.data() + c.len, frame.data() + v->headers, payload);
    c.len += payload;
    c.room[c.l4 + 13] |= uint8_t(flags & TCP_PSH);
  }
  ++c.segments;
  c.next_seq = seq + uint32_t(payload);
  if (payload < c.mss || (flags & TCP_PSH)) c.closed = true;
  return true;
}

std::span<const uint8_t> coalesce_take(TcpCoalescer& c, FrameOffload& off) {
  off = FrameOffload{};
  const std::size_t n = c.len, segments = c.segments;
  c.len = 0;
  c.segments = 0;
  c.closed = false;
  if (segments == 0) return {};
  std::span<uint8_t> f = c.room.first(n);
  if (segments == 1) {
    off.flags = OFFLOAD_DATA_VALID;
    return f;
  }
  set_ip_length(f, ETH, c.v6, c.l4, n);
  // The system finishes the checksum of each segment it makes: the field holds the
  // pseudo-header sum.
  const std::size_t sum_at = c.udp ? 6 : 16;
  if (c.udp) wr16(f.data() + c.l4 + 4, uint16_t(n - c.l4));
  wr16(f.data() + c.l4 + sum_at, checksum_fold(pseudo_sum(f, ETH, c.v6, n - c.l4, c.udp ? PROTO_UDP : PROTO_TCP)));
  off.flags = OFFLOAD_NEEDS_CSUM;
  off.gso_type = c.udp ? GSO_UDP_L4 : c.v6 ? GSO_TCPV6 : GSO_TCPV4;
  off.hdr_len = uint16_t(c.headers);
  off.gso_size = uint16_t(c.mss);
  off.csum_start = uint16_t(c.l4);
  off.csum_offset = uint16_t(sum_at);
  return f;
}

uint32_t frame_flow_hash(std::span<const uint8_t> f) {
  constexpr std::size_t IP = 14;
  if (f.size() < IP) return 0;
  const unsigned type = (unsigned(f[12]) << 8) | f[13];
  std::size_t addrs = 0, addr_len = 0, l4 = 0;
  uint8_t proto = 0;
  bool ports = true;
  if (type == 0x0800) {
    if (f.size() < IP + 20) return 0;
    const std::size_t ihl = std::size_t(f[IP] & 15) * 4;
    if (ihl < 20) return 0;
    proto = f[IP + 9];
    addrs = IP + 12;
    addr_len = 8;
    l4 = IP + ihl;
    ports = (((unsigned(f[IP + 6]) << 8) | f[IP + 7]) & 0x3fff) == 0;  // not a fragment
  } else if (type == 0x86DD) {
    if (f.size() < IP + 40) return 0;
    proto = f[IP + 6];
    addrs = IP + 8;
    addr_len = 32;
    l4 = IP + 40;
  } else {
    return 0;
  }
  uint32_t h = 2166136261u;  // FNV-1a
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (std::size_t i = 0; i < addr_len; ++i) mix(f[addrs + i]);
  mix(proto);
  if (ports && (proto == 6 || proto == 17) && l4 + 4 <= f.size())
    for (std::size_t i = 0; i < 4; ++i) mix(f[l4 + i]);
  return h | 1;
}

}  // namespace tovmira
