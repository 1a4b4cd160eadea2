#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "foundations/encoding.hpp"
#include "platform/linux/fd.hpp"
#include "platform/linux/proc_net_tcp.hpp"

namespace tovmira {

namespace {

std::optional<uint32_t> hex_word(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// The kernel prints each 32-bit word of the address as the native-endian reading of its
// network-order bytes.
void word_to_bytes(uint32_t w, uint8_t* out) { std::memcpy(out, &w, 4); }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A socket's inode as the table prints it; left alone when the field is no number.
void inode_number(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 19) return;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
}

std::optional<uint32_t> decimal_word(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// "sl: local remote state tx:rx tr:when retrnsmt uid ...": the address hex (8 or 32 digits),
// the port, the state and, when the row reaches it, the owner's uid.
// "ADDRESS:PORT" in the table's hex form, N address bytes.
template <std::size_t N>
bool parse_endpoint(std::string_view text, std::array<uint8_t, N>& addr, uint16_t& port) {
  auto colon = text.find(':');
  if (colon != N * 2) return false;
  auto p = hex_word(text.substr(colon + 1));
  if (!p || text.size() - colon - 1 != 4) return false;
  for (std::size_t w = 0; w < N / 4; ++w) {
    auto word = hex_word(text.substr(w * 8, 8));
    if (!word || text.substr(w * 8, 8).size() != 8) return false;
    word_to_bytes(*word, addr.data() + w * 4);
  }
  port = static_cast<uint16_t>(*p);
  return true;
}

template <std::size_t N>
bool parse_row(std::string_view line, std::array<uint8_t, N>& addr, uint16_t& port,
               std::optional<uint32_t>& uid, uint64_t* inode = nullptr) {
  auto f = fields(line);
  if (f.size() > 7) uid = decimal_word(f[7]);
  if (inode && f.size() > 9) inode_number(f[9], *inode);
  if (f.size() < 4 || f[0].empty() || f[0].back() != ':') return false;
  if (f[3] != "0A") return false;
  return parse_endpoint(f[1], addr, port);
}

// 127.0.0.1, also in its IPv4-mapped IPv6 form.
template <std::size_t N>
bool is_loopback4(const std::array<uint8_t, N>& a) {
  constexpr std::array<uint8_t, 4> v4{127, 0, 0, 1};
  constexpr std::array<uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if constexpr (N == 4) return a == v4;
  else return a == mapped;
}

template <std::size_t N>
std::optional<uint32_t> find_peer_row(std::string_view text, uint16_t server_port, uint16_t client_port) {
  std::optional<uint32_t> found;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto f = fields(text.substr(pos, end - pos));
    pos = end + 1;
    // Only an established row counts: a closing one may be left over from an earlier connection.
    if (f.size() < 8 || f[0].empty() || f[0].back() != ':' || f[3] != "01") continue;
    std::array<uint8_t, N> local{}, remote{};
    uint16_t lport = 0, rport = 0;
    if (!parse_endpoint(f[1], local, lport) || !parse_endpoint(f[2], remote, rport)) continue;
    if (lport != server_port || rport != client_port || !is_loopback4(local) || !is_loopback4(remote)) continue;
    auto uid = decimal_word(f[7]);
    if (!uid) continue;
    if (found && *found != *uid) return std::nullopt;  // two owners: trust neither
    found = uid;
  }
  return found;
}

template <typename Row, typename Parse>
std::vector<Row> parse_table(std::string_view text, Parse parse) {
  std::vector<Row> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (header) {
      header = false;
      continue;
    }
    Row row;
    if (parse(line, row)) out.push_back(row);
  }
  return out;
}

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

template <typename Row>
std::vector<Row> parse_plain(std::string_view text) {
  return parse_table<Row>(text, [](std::string_view line, Row& row) {
    std::optional<uint32_t> uid;
    return parse_row(line, row.address, row.port, uid);
  });
}

}  // namespace

std::vector<TcpListener4> parse_proc_net_tcp(std::string_view text) { return parse_plain<TcpListener4>(text); }
std::vector<TcpListener6> parse_proc_net_tcp6(std::string_view text) { return parse_plain<TcpListener6>(text); }

std::vector<TcpListenerOwner> parse_proc_net_tcp_owners(std::string_view text, bool v6) {
  return parse_table<TcpListenerOwner>(text, [v6](std::string_view line, TcpListenerOwner& row) {
    std::optional<uint32_t> uid;
    bool ok = false;
    if (v6) {
      ok = parse_row(line, row.address, row.port, uid, &row.inode);
    } else {
      std::array<uint8_t, 4> a{};
      ok = parse_row(line, a, row.port, uid, &row.inode);
      std::copy(a.begin(), a.end(), row.address.begin());
    }
    row.v6 = v6;
    row.uid = uid.value_or(0);
    return ok && uid.has_value();
  });
}

std::optional<uint32_t> parse_proc_net_tcp_peer(std::string_view text, bool v6, uint16_t server_port,
                                                uint16_t client_port) {
  return v6 ? find_peer_row<16>(text, server_port, client_port) : find_peer_row<4>(text, server_port, client_port);
}

namespace {
enum class DiagAnswer { unavailable, none, found };

// The kernel's own lookup of the one socket with these ports on 127.0.0.1 (socket diagnostics):
// `found` with the uid when that socket is an established one, `none` when it is not,
// `unavailable` when the kernel cannot be asked (no diagnostics support).
DiagAnswer diag_peer_uid(uint16_t server_port, uint16_t client_port, uint32_t& uid) {
  Fd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.fd < 0) return DiagAnswer::unavailable;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(server_port);
  ask.req.id.idiag_dport = htons(client_port);
  ask.req.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  ask.req.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof ask)
    return DiagAnswer::unavailable;
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return DiagAnswer::unavailable;
  const auto* head = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(head, static_cast<unsigned>(n))) return DiagAnswer::unavailable;
  if (head->nlmsg_type == NLMSG_ERROR) {
    if (head->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagAnswer::unavailable;
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
    // No such socket is an answer; anything else means the kernel could not be asked.
    return e->error == -ENOENT ? DiagAnswer::none : DiagAnswer::unavailable;
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return DiagAnswer::unavailable;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
  // A lookup that finds no connection may answer with the port's listener: only a connection counts.
  constexpr uint8_t established = 1;
  if (m->idiag_state != established || ntohs(m->id.idiag_sport) != server_port ||
      ntohs(m->id.idiag_dport) != client_port)
    return DiagAnswer::none;
  uid = m->idiag_uid;
  return DiagAnswer::found;
}
}  // namespace

std::optional<LoopbackPeer> loopback_peer(uint16_t server_port, uint16_t client_port) {
  uint32_t uid = 0;
  switch (diag_peer_uid(server_port, client_port, uid)) {
    case DiagAnswer::found:
      return LoopbackPeer{uid, uid == 0};
    case DiagAnswer::none:
      return std::nullopt;
    case DiagAnswer::unavailable:
      break;
  }
  // A server may take IPv4 connections on an IPv6 socket: both tables are looked at.
  for (bool v6 : {false, true}) {
    auto text = slurp(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!text) continue;
    if (auto uid = parse_proc_net_tcp_peer(*text, v6, server_port, client_port))
      return LoopbackPeer{*uid, *uid == 0};
  }
  return std::nullopt;
}

std::optional<std::vector<TcpListenerOwner>> tcp_listener_owners() {
  auto text = slurp("/proc/net/tcp");
  if (!text) return std::nullopt;
  auto out = parse_proc_net_tcp_owners(*text, false);
  if (auto text6 = slurp("/proc/net/tcp6")) {
    auto rows6 = parse_proc_net_tcp_owners(*text6, true);
    out.insert(out.end(), rows6.begin(), rows6.end());
  }
  return out;
}

std::optional<std::vector<TcpListener4>> tcp_listeners_v4() {
  auto text = slurp("/proc/net/tcp");
  if (!text) return std::nullopt;
  return parse_proc_net_tcp(*text);
}

std::optional<std::vector<TcpListener6>> tcp_listeners_v6() {
  auto text = slurp("/proc/net/tcp6");
  if (!text) return std::nullopt;
  return parse_proc_net_tcp6(*text);
}

}  // namespace tovmira
