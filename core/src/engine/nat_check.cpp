#include "engine/nat_check.hpp"

#include <chrono>
#include <cstdlib>

#include "foundations/datadir.hpp"
#include "foundations/text.hpp"
#include "platform/files.hpp"
#include "platform/udp_socket.hpp"

namespace tovmira {

namespace {

using namespace std::chrono_literals;

std::vector<int32_t> port_deltas(const std::vector<Endpoint>& eps) {
  std::vector<int32_t> d;
  for (std::size_t i = 1; i < eps.size(); ++i) d.push_back(int32_t(eps[i].port) - int32_t(eps[i - 1].port));
  return d;
}

bool all_small(const std::vector<int32_t>& deltas) {
  for (int32_t d : deltas)
    if (std::abs(d) > NAT_STEP_MAX) return false;
  return true;
}

bool all_equal(const std::vector<int32_t>& deltas) {
  for (int32_t d : deltas)
    if (d != deltas.front()) return false;
  return true;
}

std::string list_text(const std::vector<Endpoint>& eps) {
  std::string out;
  for (const auto& e : eps) {
    if (!out.empty()) out += ", ";
    out += to_string(e);
  }
  return out;
}

// Decimal i32 with an optional sign ('+' or '-').
std::optional<int32_t> parse_i32(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return int32_t(v);
}

}  // namespace

std::vector<Endpoint> answered_addresses(const std::vector<NatProbeResult>& results) {
  std::vector<Endpoint> out;
  for (const auto& r : results)
    if (r.mapped) out.push_back(*r.mapped);
  return out;
}

std::string signed_text(int64_t v) { return v < 0 ? std::to_string(v) : strf("+{}", v); }

std::vector<std::string> nat_check_candidates(std::string_view stun, std::string_view nat_check) {
  std::vector<std::string> out;
  nat_check = trim_ascii(nat_check);
  if (iequals_ascii(nat_check, "off")) return out;
  if (auto s = trim_ascii(stun); !s.empty()) out.emplace_back(s);
  for (auto item : split(nat_check, ','))
    if (auto t = trim_ascii(item); !t.empty()) out.emplace_back(t);
  return out;
}

std::vector<NatCheckServer> pick_nat_check_servers(
    const std::vector<std::string>& candidates,
    const std::function<std::optional<Endpoint>(const std::string&)>& address_of,
    std::vector<std::string>* unresolved) {
  std::vector<NatCheckServer> out;
  for (const auto& c : candidates) {
    if (out.size() >= NAT_CHECK_MAX_SERVERS) break;
    auto ep = address_of(c);
    if (!ep) {
      if (unresolved) unresolved->push_back(c);
      continue;
    }
    bool seen = false;
    for (const auto& s : out) seen = seen || s.addr.ip == ep->ip;
    if (!seen) out.push_back({c, *ep});
  }
  return out;
}

std::vector<NatCheckServer> parse_nat_check_servers(std::string_view stun, std::string_view nat_check,
                                                    std::vector<std::string>* unresolved) {
  return pick_nat_check_servers(nat_check_candidates(stun, nat_check),
                                [](const std::string& c) { return resolve_ipv4(c, 3478); }, unresolved);
}

NatProbe probe_nat_mappings(const std::vector<NatCheckServer>& servers) {
  NatProbe probe;
  auto sock = UdpSocket::bind(Ipv4{0}, 0);
  if (!sock) return probe;
  probe.local_port = sock->local_port().value_or(0);
  std::array<uint8_t, 1500> buf{};
  for (const auto& server : servers) {
    NatProbeResult result{server.name, std::nullopt};
    const TransactionId id = stun_new_txid();
    const Bytes request = stun_binding_request(id);
    bool done = false;
    for (int attempt = 0; attempt < 3 && !done; ++attempt) {
      (void)sock->send_to(request, server.addr);
      const auto until = std::chrono::steady_clock::now() + 800ms;
      while (!done) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= 0ms) break;
        // Rounded up, so the wait never ends early.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
        auto got = sock->recv_from(buf, wait);
        if (!got) {
          if (got.error().kind == RecvErrorKind::timeout) break;
          continue;
        }
        auto msg = stun_decode(ByteView(buf.data(), got->size));
        if (!msg || msg->txid != id || msg->type != STUN_BINDING_SUCCESS) continue;
        result.mapped = stun_mapped_address(*msg);
        done = true;
      }
    }
    probe.results.push_back(std::move(result));
  }
  return probe;
}

std::optional<int32_t> detect_wrapping_step(const std::vector<int32_t>& deltas) {
  std::vector<int32_t> small, big;
  for (int32_t d : deltas) (std::abs(d) <= 2 ? small : big).push_back(d);
  if (big.size() != 1 || small.empty()) return std::nullopt;
  const int32_t s = small.front();
  if (s != 1 && s != -1) return std::nullopt;
  for (int32_t d : small)
    if (d != s) return std::nullopt;
  if ((big.front() > 0) == (s > 0) || std::abs(big.front()) >= 4096) return std::nullopt;
  return s;
}

std::optional<int32_t> detect_one_direction_step(const std::vector<NatProbeResult>& results) {
  const auto eps = answered_addresses(results);
  if (eps.size() < 2) return std::nullopt;
  for (const auto& e : eps)
    if (e.ip != eps.front().ip) return std::nullopt;
  const auto deltas = port_deltas(eps);
  if (auto w = detect_wrapping_step(deltas)) return w;
  bool all_zero = true;
  for (int32_t d : deltas) all_zero = all_zero && d == 0;
  if (all_zero || !all_small(deltas)) return std::nullopt;
  if (all_equal(deltas)) return deltas.front();
  int sign = 0;
  for (int32_t d : deltas) {
    if (d == 0) continue;
    const int s = d > 0 ? 1 : -1;
    if (sign != 0 && s != sign) return std::nullopt;
    sign = s;
  }
  return sign;
}

std::pair<bool, std::optional<Ipv4>> same_public_ip(const std::vector<NatProbeResult>& results) {
  const auto eps = answered_addresses(results);
  if (eps.empty()) return {false, std::nullopt};
  for (const auto& e : eps)
    if (e.ip != eps.front().ip) return {false, eps.front().ip};
  return {true, eps.front().ip};
}

std::string describe_nat(std::optional<Ipv4> local_ip, uint16_t local_port, const std::vector<NatProbeResult>& results,
                         std::size_t server_count) {
  const auto eps = answered_addresses(results);
  if (eps.size() <= 1)
    return strf("only {} of {} STUN servers answered; cannot classify (add servers to nat_check)", eps.size(),
                server_count);
  if (!same_public_ip(results).first)
    return strf(
        "different public IPs per destination ({}): NAT with an address pool; direct connections are unlikely, the "
        "relay will carry traffic",
        list_text(eps));
  if (local_ip && *local_ip == eps.front().ip)
    return strf("no NAT: this device has the public address {}", to_string(eps.front().ip));
  const auto deltas = port_deltas(eps);
  bool ports_equal = true;
  for (int32_t d : deltas) ports_equal = ports_equal && d == 0;
  if (ports_equal)
    return strf(
        "endpoint-independent mapping: the same public address {} for every destination ({}); hole punching can "
        "work from this side",
        to_string(eps.front()), local_port == eps.front().port ? "the local port is kept" : "the local port is changed");
  std::string detail;
  if (eps.size() >= 3 && all_small(deltas) && all_equal(deltas)) {
    detail = strf("sequential, step {} (predictable)", signed_text(deltas.front()));
  } else if (auto w = detect_wrapping_step(deltas)) {
    detail = strf("sequential, step {}, wrapping around a small port pool (predictable)", signed_text(*w));
  } else if (auto s = eps.size() >= 3 ? detect_one_direction_step(results) : std::nullopt) {
    detail = strf("close ports in one direction, treated as sequential, step {} (predictable)", signed_text(*s));
  } else if (all_small(deltas)) {
    detail = "close ports, maybe sequential (one more server would tell)";
  } else {
    detail = "unpredictable ports";
  }
  return strf(
      "endpoint-dependent (symmetric) mapping: a different public port per destination ({}) — {}; plain hole punching "
      "cannot work from this side, only towards a peer with an open port",
      list_text(eps), detail);
}

std::optional<NatState> parse_nat_state(std::string_view text) {
  text = trim_ascii(text);
  const auto sp = text.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, sp));
  auto step = parse_i32(text.substr(sp + 1));
  if (!ip || !step || *step == 0 || std::abs(int64_t(*step)) > NAT_STEP_MAX) return std::nullopt;
  return NatState{*ip, *step};
}

std::string format_nat_state(Ipv4 public_ip, int32_t step) { return strf("{} {}\n", to_string(public_ip), step); }

std::optional<NatState> read_nat_state() {
  auto text = read_file(data_file("nat.state"));
  if (!text) return std::nullopt;
  return parse_nat_state(*text);
}

void write_nat_state(Ipv4 public_ip, int32_t step) {
  const auto path = data_file("nat.state");
  auto tmp = path;
  tmp += ".tmp";
  (void)write_file_replace(tmp, path, format_nat_state(public_ip, step));
}

}  // namespace tovmira
