// Router port mapping: the home router is asked to forward the network's UDP port to this
// device, NAT-PMP first and PCP MAP as the fallback. One thread keeps the lease alive, tells
// the engine the external address, records the mapping in `portmap.state` so a later run can
// remove what a crash left behind, and removes its mapping at stop.
//
// NAT-PMP (big-endian, to the gateway's port 5351):
//   external-address request   version 0, opcode 0
//   answer                     0, 128, result u16, epoch u32, external IPv4 (>= 12 bytes)
//   UDP mapping request        0, 1, reserved u16, internal port, suggested port, lifetime u32
//   answer                     0, 129, result u16, epoch u32, internal port, external port,
//                              lifetime u32 (>= 16 bytes)
// PCP MAP (60 bytes): version 2, opcode 1, reserved, lifetime u32, client IP (IPv4-mapped, 16),
//   nonce (12), protocol 17, reserved (3), internal port, suggested port, suggested IPv4-mapped
//   address (16). The answer: opcode 0x81, result at byte 3, granted lifetime 4-7, the same
//   nonce at 24-35, external port 42-43, external IPv4 at 56-59.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundations/channel.hpp"
#include "foundations/crypto.hpp"
#include "foundations/net.hpp"
#include "platform/udp_socket.hpp"

namespace tovmira {

enum class PortMapProtocol { NatPmp, Pcp };
using PcpNonce = std::array<uint8_t, 12>;

struct PortMapping {
  PortMapProtocol protocol = PortMapProtocol::NatPmp;
  Ipv4 gateway;
  uint16_t local_port = 0;
  Endpoint external;
  uint32_t lease_s = 0;
  PcpNonce nonce{};  // all zero for NAT-PMP
  bool operator==(const PortMapping&) const = default;
};

// "NatPmp" or "Pcp".
std::string_view port_map_protocol_debug(PortMapProtocol p);

inline constexpr uint16_t PORT_MAP_SERVER_PORT = 5351;
inline constexpr uint32_t PORT_MAP_LIFETIME_S = 600;
inline constexpr std::size_t PORT_MAP_ANSWER_MAX = 1100;

// Requests and the acceptance tests of their answers.
Bytes natpmp_external_request();
Bytes natpmp_map_request(uint16_t internal, uint16_t suggested, uint32_t lifetime);
struct NatPmpExternalAnswer {
  uint8_t version = 0;
  uint16_t result = 0;
  Ipv4 external;  // only when version 0 and at least 12 bytes
};
std::optional<NatPmpExternalAnswer> parse_natpmp_external(ByteView datagram);
struct NatPmpMapAnswer {
  uint16_t result = 0;
  uint16_t external_port = 0;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;  // seconds since the router's mappings began
};
// None unless version 0, opcode 129, at least 16 bytes and our internal port.
std::optional<NatPmpMapAnswer> parse_natpmp_map(ByteView datagram, uint16_t internal);
Bytes pcp_map_request(uint32_t lifetime, Ipv4 client, const PcpNonce& nonce, uint16_t internal,
                      const Endpoint& suggested);
struct PcpAnswer {
  uint8_t result = 0;
  uint32_t lifetime = 0;
  Endpoint external;
  uint32_t epoch = 0;
};
// None unless at least 60 bytes, version 2, opcode 0x81 and our nonce.
std::optional<PcpAnswer> parse_pcp_answer(ByteView datagram, const PcpNonce& nonce);

// The epoch of an unsolicited router announcement (to 224.0.0.1:5350): a NAT-PMP address
// notification (version 0, opcode 128, at least 12 bytes) or a PCP ANNOUNCE response (version
// 2, opcode 0x80, at least 24 bytes, result 0).
std::optional<uint32_t> parse_router_announcement(ByteView datagram);
inline constexpr uint16_t PORT_MAP_ANNOUNCE_PORT = 5350;
inline constexpr Ipv4 ALL_HOSTS{0xE0000001};

// The router's epoch as last seen, and when.
struct RouterEpoch {
  uint32_t value = 0;
  std::chrono::steady_clock::time_point at{};
};
// RFC 6886 section 3.6: a router whose epoch went back, or moved on by less than 7/8 of the
// time that passed (2 s of slack), has lost its mappings.
bool router_restarted(const RouterEpoch& before, uint32_t epoch, std::chrono::steady_clock::time_point now);

// `portmap.state`: "v1 {natpmp|pcp} {gateway} {local port} {external ip:port} {nonce hex}\n".
std::string format_portmap_state(const PortMapping& m);
std::optional<PortMapping> parse_portmap_state(std::string_view text);

// What a granted request gives: the external address and the granted lifetime.
struct MapGrant {
  Endpoint external;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
};
// How the exchanges run: the router's port, and a flag that abandons a wait within 100 ms.
struct MapControl {
  uint16_t server_port = PORT_MAP_SERVER_PORT;
  const std::atomic<bool>* abandon = nullptr;
};
inline constexpr std::string_view MAP_ABANDONED = "stopped";

std::expected<MapGrant, std::string> natpmp_map_udp(Ipv4 gateway, uint16_t internal, uint16_t suggested,
                                                    uint32_t lifetime, const MapControl& control = {});
std::expected<MapGrant, std::string> pcp_map_udp(Ipv4 gateway, uint16_t internal, const Endpoint& suggested,
                                                 uint32_t lifetime, const PcpNonce& nonce,
                                                 const MapControl& control = {});

// Deletes `portmap.state` in the data folder; errors are ignored.
void remove_portmap_state();

// A router that grants a lease of a second or two is still asked no more often than this.
inline constexpr auto MAP_REQUEST_FLOOR = std::chrono::seconds(15);
// Leases shorter than this are logged once: renewals at the floor may come too late.
inline constexpr uint32_t SHORT_LEASE_S = 30;

// The next request after a grant of `lease_s`: half of it, at most 1800 s, at least 15 s.
std::chrono::milliseconds renewal_after(uint32_t lease_s);

// The thread's state and its outside world; the thread body below runs it on the steady clock.
using MappingSender = ChannelPtr<std::optional<Endpoint>>;
struct PortMapper {
  using Clock = std::chrono::steady_clock;
  MappingSender tx;
  std::shared_ptr<std::atomic<bool>> stop;
  uint16_t local_port = 0;
  uint16_t server_port = PORT_MAP_SERVER_PORT;
  std::filesystem::path state_path;
  // The next hop of the system's best route toward a public address.
  std::function<std::optional<Ipv4>()> gateway;

  std::optional<PortMapping> mapping;
  // One PCP nonce per gateway for the life of the process: a router refuses a MAP of a
  // mapping it holds under another nonce.
  std::map<Ipv4, PcpNonce> nonces;
  Clock::time_point next_attempt{};
  std::optional<Clock::time_point> last_check;
  // Announcements of router restarts; none when port 5350 could not be opened. Anyone on the
  // LAN can forge one with the gateway's address: it only makes the router be asked (no sooner
  // than a request floor after the last request), and only the router's answer tells a restart.
  std::optional<UdpSocket> announcements;
  std::optional<RouterEpoch> epoch;  // of the mapping's gateway, from its answers
  std::optional<Clock::time_point> last_request;
  std::optional<Clock::time_point> restart_logged;
  bool republish = false;            // the router restarted: announce the mapping again
  bool first_attempt = true;
  bool short_lease_logged = false;
  std::string last_error;
};
// At start: removes a mapping that `portmap.state` records from an earlier run.
void port_mapper_start(PortMapper& m);
// One pass of the loop: the gateway check and, when due, a request.
void port_mapper_pass(PortMapper& m, PortMapper::Clock::time_point now);
// At stop: removes the mapping (the stop flag is set; the deletion does not look at it).
void port_mapper_finish(PortMapper& m);

void port_mapping_thread_main(MappingSender tx, std::shared_ptr<std::atomic<bool>> stop, uint16_t local_port);

}  // namespace tovmira
