// Starting and stopping a network: settings checked, keys and names derived, adapter and host
// prepared, the UDP socket bound, the threads started; and the way back.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/frame_port.hpp"
#include "engine/peers_listing.hpp"
#include "foundations/config.hpp"
#include "foundations/net.hpp"
#include "foundations/settings.hpp"

namespace tovmira {

// The opened virtual adapter as a network holds it. The last reference to go sets the media
// status to disconnected and closes the device.
class HostAdapter {
 public:
  virtual ~HostAdapter() = default;
  virtual std::string guid() const = 0;
  // Its current connection name, or the name found when it was opened.
  virtual std::string interface_name() const = 0;
  // Per-thread I/O contexts; each keeps the adapter open while it lives.
  virtual std::unique_ptr<FrameReader> reader() = 0;
  virtual std::unique_ptr<FrameWriter> writer() = 0;
  // Its MAC address; zero when unknown.
  virtual MacAddress mac() const { return {}; }
  // Queues of a multi-queue adapter (1 without): queue 0 is reader()/writer()'s.
  virtual std::size_t queue_count() const { return 1; }
  virtual std::unique_ptr<FrameReader> queue_reader(std::size_t queue) {
    (void)queue;
    return reader();
  }
  virtual std::unique_ptr<FrameWriter> queue_writer(std::size_t queue) {
    (void)queue;
    return writer();
  }
};

// The host operations a network start and stop make, in the order they make them.
class NetworkHost {
 public:
  virtual ~NetworkHost() = default;
  // The error says why nothing was reverted.
  virtual std::expected<void, std::string> revert_system_changes() = 0;
  // The error text is the adapter layer's ("all TAP adapters are in use", ...). Asks for up to
  // `queues` queues; the adapter may have fewer.
  virtual std::expected<std::shared_ptr<HostAdapter>, std::string> open_adapter(std::string_view preferred,
                                                                              std::size_t queues) = 0;
  virtual std::expected<void, std::string> set_ipv4_address(const HostAdapter& adapter, Ipv4 address,
                                                            uint8_t prefix) = 0;
  virtual std::vector<std::string> other_vpn_adapters(const HostAdapter& adapter) = 0;
  virtual void configure_interface(const HostAdapter& adapter, Ipv4 subnet, uint8_t prefix, uint32_t mtu,
                                   bool games_broadcast) = 0;
};

// The real adapter and the system's tools.
std::shared_ptr<NetworkHost> system_network_host();

// A thread of the session and whether its body has returned.
struct SessionThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct NetworkSession {
  NetworkSession() = default;
  NetworkSession(NetworkSession&&) = default;
  NetworkSession& operator=(NetworkSession&&) = default;
  ~NetworkSession();  // a session dropped without network_stop is stopped, not reverted

  std::vector<SessionThread> threads;  // MQTT, TAP readers, receive lanes, engine, voice watch, resolver
  std::optional<SessionThread> port_mapping;
  std::shared_ptr<EngineShared> shared;
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<HostAdapter> adapter;
  std::shared_ptr<NetworkHost> host;
};

std::expected<NetworkSession, std::string> network_start(const Config& cfg);
// A running network as `status` reports it, key=value lines: state, ip, name, iface, public,
// relay, open, nat, error, broker, mqtt, peers, direct.
std::string network_status_text(const NetworkStatus& s, PeerCounts counts);
std::string network_status_text(const NetworkSession& session);
std::expected<NetworkSession, std::string> network_start_on(const Config& cfg, std::shared_ptr<NetworkHost> host);
// Gives the threads 3 s together, releases the adapter and reverts the host changes.
void network_stop(NetworkSession&& session);
bool network_adapter_failed(const NetworkSession& session);

// Pieces of the start, for tests.
// The TURN server's name by the `turn` setting: empty when off, the STUN server's when `turn`
// is empty and a STUN user is set.
std::string turn_server_name(std::string_view turn, std::string_view stun_user, std::string_view stun_host);

inline constexpr auto STOP_GRACE = std::chrono::seconds(3);
inline constexpr auto PORT_MAPPING_STOP_GRACE = std::chrono::seconds(5);
inline constexpr auto PRESENCE_HOLD_FOR_MAPPING = std::chrono::seconds(5);

}  // namespace tovmira
