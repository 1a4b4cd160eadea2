#include "engine/port_mapping.hpp"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include "engine/peer_packet.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/best_route.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "platform/resolver.hpp"
#include "platform/udp_socket.hpp"

namespace tovmira {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::chrono::milliseconds, 4> WAITS = {250ms, 500ms, 1000ms, 2000ms};
constexpr auto STOP_LOOK = 100ms;
constexpr auto GATEWAY_CHECK = 5s;
constexpr auto RETRY_AFTER_FAILURE = 60s;
// Any stable public address: the route toward it names the default gateway.
constexpr Ipv4 ROUTE_PROBE{0x01010101};

void put_mapped_ipv4(uint8_t* p, Ipv4 ip) {
  std::fill(p, p + 10, 0);
  p[10] = 0xff;
  p[11] = 0xff;
  put_u32(p + 12, ip.value);
}

std::string_view file_word(PortMapProtocol p) { return p == PortMapProtocol::Pcp ? "pcp" : "natpmp"; }

bool stopping(const MapControl& c) { return c.abandon && c.abandon->load(); }

// Sends `request` up to four times, waiting 250, 500, 1000 and 2000 ms after the sends, and
// returns the first answer from `to` that `accept` takes. Errors: the no-answer text, or
// MAP_ABANDONED when the control's flag is set during a wait.
template <class Accept>
std::expected<Bytes, std::string> request_exchange(const Endpoint& to, ByteView request, Accept accept,
                                                   const MapControl& control, std::string_view no_answer) {
  auto sock = UdpSocket::bind(Ipv4{0}, 0);
  if (!sock) return std::unexpected(std::string(no_answer));
  std::array<uint8_t, PORT_MAP_ANSWER_MAX> buf;
  for (auto wait : WAITS) {
    if (stopping(control)) return std::unexpected(std::string(MAP_ABANDONED));
    (void)sock->send_to(request, to);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      if (stopping(control)) return std::unexpected(std::string(MAP_ABANDONED));
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (control.abandon) left = std::min<std::chrono::milliseconds>(left, STOP_LOOK);
      auto got = sock->recv_from(buf, left);
      if (!got) {
        if (got.error().kind == RecvErrorKind::timeout) continue;
        break;  // a receive error ends this wait
      }
      if (got->from != to) continue;
      ByteView answer(buf.data(), got->size);
      if (accept(answer)) return Bytes(answer.begin(), answer.end());
    }
  }
  return std::unexpected(std::string(no_answer));
}

std::optional<uint32_t> parse_u32_text(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::expected<void, std::string> delete_mapping(const PortMapping& m, uint16_t server_port) {
  MapControl control{server_port, nullptr};
  if (m.protocol == PortMapProtocol::NatPmp) {
    const Endpoint to{m.gateway, server_port};
    const Bytes req = natpmp_map_request(m.local_port, 0, 0);
    auto got = request_exchange(
        to, req, [&](ByteView a) { return parse_natpmp_map(a, m.local_port).has_value(); }, control,
        "no NAT-PMP mapping answer");
    if (!got) return std::unexpected(got.error());
    if (auto a = parse_natpmp_map(*got, m.local_port); a && a->result != 0)
      return std::unexpected(strf("NAT-PMP mapping refused (code {})", a->result));
    return {};
  }
  auto r = pcp_map_udp(m.gateway, m.local_port, Endpoint{}, 0, m.nonce, control);
  if (!r) return std::unexpected(r.error());
  return {};
}

const PcpNonce& gateway_nonce(PortMapper& m, Ipv4 gateway) {
  auto [it, fresh] = m.nonces.try_emplace(gateway);
  if (fresh) random_bytes(it->second);
  return it->second;
}

void send_result(PortMapper& m, std::optional<Endpoint> result) {
  if (m.tx) m.tx->send(result);
}

void remove_state_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace

std::string_view port_map_protocol_debug(PortMapProtocol p) { return p == PortMapProtocol::Pcp ? "Pcp" : "NatPmp"; }

Bytes natpmp_external_request() { return Bytes{0, 0}; }

Bytes natpmp_map_request(uint16_t internal, uint16_t suggested, uint32_t lifetime) {
  Bytes b(12, 0);
  b[1] = 1;
  put_u16(b.data() + 4, internal);
  put_u16(b.data() + 6, suggested);
  put_u32(b.data() + 8, lifetime);
  return b;
}

std::optional<NatPmpExternalAnswer> parse_natpmp_external(ByteView d) {
  const bool short_pcp = d.size() < 12 && d.size() >= 4 && d[0] == 2;
  const bool full = d.size() >= 12 && (d[0] == 2 || (d[0] == 0 && d[1] == 128));
  if (!short_pcp && !full) return std::nullopt;
  NatPmpExternalAnswer a;
  a.version = d[0];
  a.result = get_u16(d.data() + 2);
  if (d[0] == 0) a.external = Ipv4{get_u32(d.data() + 8)};
  return a;
}

std::optional<NatPmpMapAnswer> parse_natpmp_map(ByteView d, uint16_t internal) {
  if (d.size() < 16 || d[0] != 0 || d[1] != 129 || get_u16(d.data() + 8) != internal) return std::nullopt;
  return NatPmpMapAnswer{get_u16(d.data() + 2), get_u16(d.data() + 10), get_u32(d.data() + 12), get_u32(d.data() + 4)};
}

Bytes pcp_map_request(uint32_t lifetime, Ipv4 client, const PcpNonce& nonce, uint16_t internal,
                      const Endpoint& suggested) {
  Bytes b(60, 0);
  b[0] = 2;
  b[1] = 1;
  put_u32(b.data() + 4, lifetime);
  put_mapped_ipv4(b.data() + 8, client);
  std::copy(nonce.begin(), nonce.end(), b.begin() + 24);
  b[36] = 17;
  put_u16(b.data() + 40, internal);
  put_u16(b.data() + 42, suggested.port);
  put_mapped_ipv4(b.data() + 44, suggested.ip);
  return b;
}

std::optional<PcpAnswer> parse_pcp_answer(ByteView d, const PcpNonce& nonce) {
  if (d.size() < 60 || d[0] != 2 || d[1] != 0x81 || !std::equal(nonce.begin(), nonce.end(), d.begin() + 24))
    return std::nullopt;
  return PcpAnswer{d[3], get_u32(d.data() + 4), Endpoint{Ipv4{get_u32(d.data() + 56)}, get_u16(d.data() + 42)},
                   get_u32(d.data() + 8)};
}

std::optional<uint32_t> parse_router_announcement(ByteView d) {
  if (d.size() >= 12 && d[0] == 0 && d[1] == 128) return get_u32(d.data() + 4);
  if (d.size() >= 24 && d[0] == 2 && d[1] == 0x80 && d[3] == 0) return get_u32(d.data() + 8);
  return std::nullopt;
}

bool router_restarted(const RouterEpoch& before, uint32_t epoch, std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - before.at).count();
  const uint64_t least = uint64_t(before.value) + uint64_t(std::max<int64_t>(elapsed, 0)) * 7 / 8;
  return uint64_t(epoch) + 1 < before.value || uint64_t(epoch) + 2 < least;
}

std::string format_portmap_state(const PortMapping& m) {
  return strf("v1 {} {} {} {} {}\n", file_word(m.protocol), to_string(m.gateway), m.local_port, to_string(m.external),
              hex_encode(m.nonce));
}

std::optional<PortMapping> parse_portmap_state(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const auto f = split(text, ' ');
  if (f.size() != 6 || f[0] != "v1") return std::nullopt;
  PortMapping m;
  if (f[1] == "natpmp")
    m.protocol = PortMapProtocol::NatPmp;
  else if (f[1] == "pcp")
    m.protocol = PortMapProtocol::Pcp;
  else
    return std::nullopt;
  auto gw = parse_ipv4(f[2]);
  auto port = parse_u32_text(f[3]);
  auto ext = parse_endpoint(f[4]);
  auto nonce = f[5].size() == 24 ? hex_decode(f[5]) : std::nullopt;
  if (!gw || !port || *port > 65535 || !ext || !nonce || nonce->size() != 12) return std::nullopt;
  m.gateway = *gw;
  m.local_port = uint16_t(*port);
  m.external = *ext;
  std::copy(nonce->begin(), nonce->end(), m.nonce.begin());
  return m;
}

std::expected<MapGrant, std::string> natpmp_map_udp(Ipv4 gateway, uint16_t internal, uint16_t suggested,
                                                    uint32_t lifetime, const MapControl& control) {
  const Endpoint to{gateway, control.server_port};
  auto ext = request_exchange(
      to, natpmp_external_request(), [](ByteView a) { return parse_natpmp_external(a).has_value(); }, control,
      "no NAT-PMP answer");
  if (!ext) return std::unexpected(ext.error());
  const auto ea = *parse_natpmp_external(*ext);
  if (ea.version != 0) return std::unexpected(std::string("router speaks PCP, not NAT-PMP"));
  if (ea.result != 0) return std::unexpected(strf("NAT-PMP external address refused (code {})", ea.result));
  auto map = request_exchange(
      to, natpmp_map_request(internal, suggested, lifetime),
      [internal](ByteView a) { return parse_natpmp_map(a, internal).has_value(); }, control,
      "no NAT-PMP mapping answer");
  if (!map) return std::unexpected(map.error());
  const auto ma = *parse_natpmp_map(*map, internal);
  if (ma.result == 2) return std::unexpected(std::string("NAT-PMP is disabled on the router"));
  if (ma.result != 0) return std::unexpected(strf("NAT-PMP mapping refused (code {})", ma.result));
  return MapGrant{Endpoint{ea.external, ma.external_port}, ma.lifetime, ma.epoch};
}

std::expected<MapGrant, std::string> pcp_map_udp(Ipv4 gateway, uint16_t internal, const Endpoint& suggested,
                                                 uint32_t lifetime, const PcpNonce& nonce,
                                                 const MapControl& control) {
  const Endpoint to{gateway, control.server_port};
  auto client = route_source_ipv4(to);
  if (!client) return std::unexpected(std::string("no local address"));
  auto got = request_exchange(
      to, pcp_map_request(lifetime, *client, nonce, internal, suggested),
      [&nonce](ByteView a) { return parse_pcp_answer(a, nonce).has_value(); }, control, "no PCP answer");
  if (!got) return std::unexpected(got.error());
  const auto a = *parse_pcp_answer(*got, nonce);
  if (a.result == 2) return std::unexpected(std::string("PCP: not authorized (port mapping disabled on the router)"));
  if (a.result != 0) return std::unexpected(strf("PCP mapping refused (code {})", a.result));
  return MapGrant{a.external, a.lifetime, a.epoch};
}

void remove_portmap_state() { remove_state_file(data_file("portmap.state")); }

std::chrono::milliseconds renewal_after(uint32_t lease_s) {
  // Half the lease, so a renewal always lands while the mapping still stands.
  const uint64_t half_ms = uint64_t(lease_s) * 500;
  return std::chrono::milliseconds(
      std::clamp<uint64_t>(half_ms, std::chrono::milliseconds(MAP_REQUEST_FLOOR).count(), 1800000));
}

void port_mapper_start(PortMapper& m) {
  auto text = read_file(m.state_path);
  if (!text) {
    if (text.error().kind != FileErrorKind::not_found) remove_state_file(m.state_path);
    return;
  }
  if (auto old = parse_portmap_state(*text)) {
    // Should the deletion not arrive, the router still knows the mapping by this nonce.
    if (old->protocol == PortMapProtocol::Pcp) m.nonces[old->gateway] = old->nonce;
    if (delete_mapping(*old, m.server_port))
      log_line(strf("port mapping: removed {} left by a previous run", to_string(old->external)));
    else
      log_line(strf("port mapping: could not reach {} to remove {} left by a previous run; it expires by itself",
                    to_string(old->gateway), to_string(old->external)));
  }
  remove_state_file(m.state_path);
}

namespace {

// The line about a restart, at most once a minute.
constexpr auto RESTART_LINE_EVERY = std::chrono::seconds(60);

// An epoch from the mapping's gateway, in its answer to our request.
void note_epoch(PortMapper& m, uint32_t epoch, PortMapper::Clock::time_point now) {
  if (!m.mapping) return;
  if (m.epoch && router_restarted(*m.epoch, epoch, now)) {
    if (!m.restart_logged || now - *m.restart_logged >= RESTART_LINE_EVERY) {
      log_line(strf("port mapping: router {} restarted (its epoch went from {} to {} s); mapping again",
                    to_string(m.mapping->gateway), m.epoch->value, epoch));
      m.restart_logged = now;
    }
    m.republish = true;
  }
  m.epoch = RouterEpoch{epoch, now};
}

void take_announcements(PortMapper& m, PortMapper::Clock::time_point now) {
  if (!m.announcements) return;
  std::array<uint8_t, PORT_MAP_ANSWER_MAX> buf{};
  for (int i = 0; i < 16; ++i) {
    auto got = m.announcements->recv_from(buf, std::chrono::milliseconds(0));
    if (!got) return;
    // Routers announce to all hosts; a datagram to us alone is no announcement.
    if (!m.mapping || got->from.ip != m.mapping->gateway || (got->to && *got->to != ALL_HOSTS)) continue;
    auto epoch = parse_router_announcement(ByteView(buf.data(), got->size));
    if (!epoch || !m.epoch || !router_restarted(*m.epoch, *epoch, now)) continue;
    // Ask the router itself, once the floor since the last request has passed.
    const auto allowed = m.last_request ? *m.last_request + MAP_REQUEST_FLOOR : now;
    m.next_attempt = std::min(m.next_attempt, std::max(now, allowed));
  }
}

}  // namespace

void port_mapper_pass(PortMapper& m, PortMapper::Clock::time_point now) {
  take_announcements(m, now);
  if (m.mapping && (!m.last_check || now - *m.last_check > GATEWAY_CHECK)) {
    m.last_check = now;
    auto gw = m.gateway();
    if (!gw || *gw != m.mapping->gateway) {
      // Another router, or none: the old one is not asked for anything.
      remove_state_file(m.state_path);
      send_result(m, std::nullopt);
      m.mapping.reset();
      m.epoch.reset();
      m.next_attempt = now;
    }
  }
  if (now < m.next_attempt) return;

  m.last_request = now;
  const MapControl control{m.server_port, m.stop.get()};
  std::expected<PortMapping, std::string> result = std::unexpected(std::string("no default gateway"));
  std::optional<uint32_t> epoch;  // the router's, from its answer
  if (auto gw = m.gateway()) {
    const bool same_gateway = m.mapping && m.mapping->gateway == *gw;
    const Endpoint suggested = same_gateway ? m.mapping->external : Endpoint{Ipv4{0}, m.local_port};
    auto make = [&](PortMapProtocol p, const MapGrant& g, const PcpNonce& nonce) {
      return PortMapping{p, *gw, m.local_port, g.external, g.lifetime, nonce};
    };
    if (m.mapping && m.mapping->protocol == PortMapProtocol::Pcp) {
      const PcpNonce nonce = m.mapping->nonce;
      auto r = pcp_map_udp(*gw, m.local_port, suggested, PORT_MAP_LIFETIME_S, nonce, control);
      if (r) {
        result = make(PortMapProtocol::Pcp, *r, nonce);
        epoch = r->epoch;
      } else
        result = std::unexpected(r.error());
    } else {
      auto n = natpmp_map_udp(*gw, m.local_port, suggested.port, PORT_MAP_LIFETIME_S, control);
      if (n) {
        result = make(PortMapProtocol::NatPmp, *n, PcpNonce{});
        epoch = n->epoch;
      } else if (n.error() != MAP_ABANDONED) {
        const PcpNonce nonce = gateway_nonce(m, *gw);
        auto p = pcp_map_udp(*gw, m.local_port, suggested, PORT_MAP_LIFETIME_S, nonce, control);
        if (p) {
          result = make(PortMapProtocol::Pcp, *p, nonce);
          epoch = p->epoch;
        } else if (p.error() == MAP_ABANDONED)
          result = std::unexpected(p.error());
        else
          result = std::unexpected(strf("router {} did not open a port ({}; {})", to_string(*gw), n.error(), p.error()));
      } else {
        result = std::unexpected(n.error());
      }
    }
  }
  // A stop during the attempt abandons it: the stop step removes what is mapped.
  if (!result && result.error() == MAP_ABANDONED) return;
  // Port 0 is no port peers can reach.
  if (result && result->external.port == 0)
    result = std::unexpected(strf("router {} granted external port 0", to_string(result->gateway)));
  if (result) {
    if (m.mapping && m.mapping->gateway != result->gateway) m.epoch.reset();
    if (!m.mapping) m.epoch.reset();
    if (m.mapping && epoch) note_epoch(m, *epoch, now);  // a renewal that finds the router restarted
    if (m.republish && m.mapping && m.mapping->external == result->external) {
      // The same address, but peers' paths to it died with the router's table: announce anew.
      send_result(m, std::nullopt);
      send_result(m, result->external);
    }
    m.republish = false;
    if (!m.mapping || m.mapping->external != result->external) {
      log_line(strf("port mapping: {} via {} opened {} -> local UDP {} (lease {} s)",
                    port_map_protocol_debug(result->protocol), to_string(result->gateway),
                    to_string(result->external), result->local_port, result->lease_s));
      send_result(m, result->external);
    }
    if (result->lease_s < SHORT_LEASE_S && !m.short_lease_logged) {
      log_line(strf("port mapping: the router grants a lease of {} s, too short to keep the port open",
                    result->lease_s));
      m.short_lease_logged = true;
    }
    m.mapping = *result;
    if (epoch && !m.epoch) m.epoch = RouterEpoch{*epoch, now};
    (void)write_file_private(m.state_path, format_portmap_state(*result));
    m.next_attempt = now + renewal_after(result->lease_s);
    m.last_check = now;
    m.last_error.clear();
  } else {
    if (result.error() != m.last_error) {
      log_line(strf("port mapping: {}", result.error()));
      m.last_error = result.error();
    }
    if (m.mapping || m.first_attempt) {
      remove_state_file(m.state_path);
      send_result(m, std::nullopt);
    }
    m.mapping.reset();
    m.epoch.reset();
    m.next_attempt = now + RETRY_AFTER_FAILURE;
  }
  m.first_attempt = false;
}

void port_mapper_finish(PortMapper& m) {
  if (!m.mapping) return;
  if (delete_mapping(*m.mapping, m.server_port))
    log_line(strf("port mapping: removed {}", to_string(m.mapping->external)));
  else
    log_line(strf("port mapping: router did not confirm removing {}; the lease closes it within {} s",
                  to_string(m.mapping->external), m.mapping->lease_s));
  remove_state_file(m.state_path);
  m.mapping.reset();
}

void port_mapping_thread_main(MappingSender tx, std::shared_ptr<std::atomic<bool>> stop, uint16_t local_port) {
  PortMapper m;
  m.tx = std::move(tx);
  m.stop = std::move(stop);
  m.local_port = local_port;
  m.state_path = data_file("portmap.state");
  m.gateway = [] { return best_route_next_hop(ROUTE_PROBE); };
  m.next_attempt = PortMapper::Clock::now();
  if (auto a = UdpSocket::bind_shared_multicast(PORT_MAP_ANNOUNCE_PORT, ALL_HOSTS)) m.announcements = std::move(*a);
  port_mapper_start(m);
  while (!m.stop->load()) {
    port_mapper_pass(m, PortMapper::Clock::now());
    if (!m.stop->load()) std::this_thread::sleep_for(STOP_LOOK);
  }
  port_mapper_finish(m);
}

}  // namespace tovmira
