#include "engine/network.hpp"

#include <array>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "engine/derive.hpp"
#include "engine/engine_loop.hpp"
#include "engine/mqtt_client.hpp"
#include "engine/packet_threads.hpp"
#include "engine/port_mapping.hpp"
#include "engine/server_lookup.hpp"
#include "engine/voice_watch.hpp"
#include "foundations/identity.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"

namespace tovmira {

namespace {

using namespace std::chrono_literals;

// One TAP reader per queue: enough to spread a few flows over cores, no more than the machine has.
std::size_t packet_queues() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, MAX_ADAPTER_QUEUES);
}

template <typename F>
SessionThread spawn(F body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([body = std::move(body), done]() mutable {
      body();
      done->store(true);
    });
    return SessionThread{std::move(t), done};
  } catch (...) {
    std::fputs("failed to spawn thread\n", stderr);
    std::_Exit(1);
  }
}

// Waits for the thread until the deadline, then joins it or leaves it running.
void finish_thread(SessionThread& st, EngineInstant deadline) {
  if (!st.thread.joinable()) return;
  while (!st.done->load() && EngineClock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (st.done->load())
    st.thread.join();
  else
    st.thread.detach();
}

}  // namespace

std::string network_status_text(const NetworkStatus& s, PeerCounts counts) {
  const bool connected = s.mqtt_connected && s.broker_echo_ok && (!s.stun_configured || s.stun_answered);
  const std::string& error = !s.mqtt_error.empty()      ? s.mqtt_error
                             : !s.stun_error.empty()    ? s.stun_error
                             : !s.lookup_error.empty()  ? s.lookup_error
                             : !s.address_error.empty() ? s.address_error
                                                        : s.hint;
  auto endpoint_text = [](const std::optional<Endpoint>& ep) { return ep ? to_string(*ep) : std::string(); };
  std::string out = strf("state={}\nip={}\nname={}\niface={}\n", connected ? "connected" : "connecting",
                         s.ip ? to_string(*s.ip) : std::string(), s.name, s.iface);
  out += strf("public={}\nrelay={}\nopen={}\nnat={}\nerror={}\n", endpoint_text(s.public_addr), endpoint_text(s.relay),
              endpoint_text(s.open), s.nat, error);
  out += strf("broker={}\nmqtt={}\npeers={}\ndirect={}\n", s.broker, s.mqtt_connected ? "connected" : "not connected",
              counts.peers, counts.direct);
  return out;
}

std::string network_status_text(const NetworkSession& session) {
  const NetworkStatus s = session.status ? status_snapshot(*session.status) : NetworkStatus{};
  const PeerCounts counts = session.shared ? peer_counts_at(session.shared->peers, session.shared->now_ms()) : PeerCounts{};
  return network_status_text(s, counts);
}

std::string turn_server_name(std::string_view turn, std::string_view stun_user, std::string_view stun_host) {
  if (turn.empty()) return stun_user.empty() ? std::string() : std::string(stun_host);
  if (turn == "no" || turn == "off" || turn == "false") return {};
  return std::string(turn);
}

NetworkSession::~NetworkSession() {
  if (!shared) return;
  shared->stop->store(true);
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.detach();
  if (port_mapping && port_mapping->thread.joinable()) port_mapping->thread.detach();
}

std::expected<NetworkSession, std::string> network_start_on(const Config& cfg, std::shared_ptr<NetworkHost> host) {
  // 1-3: the settings that must be there, subnet and MTU.
  auto checked = read_settings(cfg);
  if (!checked) return std::unexpected(checked.error());
  const Settings& set = *checked;
  const std::string& secret = set.secret;
  const std::string& topic = set.topic;
  const Subnet subnet = *set.subnet;
  const uint32_t mtu = set.mtu;

  // 4-6: keys and names.
  PresenceSelf self;
  self.network_key = derive_network_key(secret, topic);
  auto base_topic = derive_base_topic(topic, secret);
  if (!base_topic) return std::unexpected(base_topic.error());
  self.device_id = load_device_id();  // the 8 bytes as they stand in node.id
  random_bytes(self.session_id);
  self.peer_id = peer_id_of(self.device_id);
  self.version = std::string(app_version());
  const Key32 send_key = derive_packet_key(self.network_key, self.device_id, self.session_id);

  // 7-8: name and virtual address.
  const std::string name = device_name(cfg);
  const std::string& name_setting = set.name;
  if (!name_setting.empty() && name_setting != name)
    log_line(strf("device name '{}' cleaned to '{}' (up to {} letters, digits, space, - _ .)", name_setting, name,
                  DEVICE_NAME_MAX));
  VirtualAddress address;
  address.subnet = subnet.network;
  address.prefix = subnet.prefix;
  if (auto fixed = set.ip) {
    address.ip = *fixed;
    address.fixed = true;
  } else {
    address.ip = derive_virtual_ip(subnet.network, subnet.prefix, self.device_id, 0);
  }

  // 9-13: the adapter and the host.
  (void)host->revert_system_changes();  // a refusal is logged; the start goes on
  // The batched packet path can be switched off to compare it with the plain one (one queue).
  const bool batching = get_env("TOVMIRA_PACKET_BATCH").value_or("") != "off";
  auto opened = host->open_adapter(set.iface, batching ? packet_queues() : 1);
  if (!opened) return std::unexpected(strf("cannot open TAP adapter: {}", opened.error()));
  std::shared_ptr<HostAdapter> adapter = std::move(*opened);
  if (auto r = host->set_ipv4_address(*adapter, address.ip, address.prefix); !r)
    return std::unexpected(strf("cannot set IP on {}: {}", adapter->interface_name(), r.error()));
  for (const auto& line : host->other_vpn_adapters(*adapter))
    log_line(strf("warning: {} is active: it can carry traffic to peers on another path (a \"lan\" path, or "
                  "direct only sometimes); stop it while testing",
                  line));
  host->configure_interface(*adapter, subnet.network, subnet.prefix, mtu, set.games_broadcast);

  // 14: the network's socket.
  const uint16_t port_setting = set.port;
  auto bound = UdpSocket::bind(Ipv4{0}, port_setting);
  if (!bound) return std::unexpected(strf("UDP port {}: {}", port_setting, bound.error()));
  UdpSocket socket = std::move(*bound);
  (void)socket.set_buffers(4 * 1024 * 1024);
  const uint16_t udp_port = socket.local_port().value_or(port_setting);
  const uint32_t default_ttl = socket.ttl().value_or(64);

  // 15-17: STUN, NAT-check and TURN servers. Names are looked up by the resolver thread, so
  // a DNS that is down does not hold up the start; literal addresses count at once.
  const std::string stun_host = set.stun;
  const std::string turn_host = turn_server_name(set.turn, set.stun_user, stun_host);
  auto nat_check_names = nat_check_candidates(stun_host, set.nat_check);
  ServerLookups lookups;
  lookups.requests = make_channel<std::string>();
  lookups.answers = make_channel<LookupAnswer>();
  follow_server_name(lookups, stun_host);
  follow_server_name(lookups, turn_host);
  for (const auto& n : nat_check_names) follow_server_name(lookups, n);

  // 18-19: the shared records.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto stun_channel = make_channel<StunDatagram>(STUN_CHANNEL_CAPACITY);
  auto shared = std::make_shared<EngineShared>(std::move(socket), send_key, self.peer_id, std::nullopt, stun_channel,
                                               stop);
  shared->batching = batching;
  // One TAP reader per adapter queue (never more than asked for); receive lanes open datagrams
  // on several cores, one where the adapter has one queue.
  const std::size_t queues = adapter->queue_count();
  shared->receive_lanes = std::min<std::size_t>(queues, MAX_RECEIVE_LANES);
  auto status = std::make_shared<SharedStatus>();
  {
    NetworkStatus& st = status->status;
    st.name = name;
    st.iface = adapter->interface_name();
    st.stun_configured = !stun_host.empty();
    st.ip = address.ip;
  }

  // 20: MQTT.
  auto mqtt_tx = make_channel<MqttCommand>();
  auto mqtt_events = make_channel<MqttEvent>(MQTT_EVENT_CAPACITY);
  MqttConfig mc;
  mc.tls = set.mqtt_tls;
  auto [mqtt_host, mqtt_port] = split_host_port(set.mqtt, mc.tls ? 8883 : 1883);
  mc.host = mqtt_host;
  mc.port = mqtt_port;
  mc.verify = set.mqtt_verify;
  mc.user = set.mqtt_user;
  mc.pass = set.mqtt_pass;
  std::array<uint8_t, 8> client_part{};
  random_bytes(client_part);
  mc.client_id = mqtt_client_id(self.device_id, client_part);
  // The client says "cannot resolve" only once the lookup gives up, which can take 20 s.
  if (!parse_ipv4(mc.host)) log_line(strf("MQTT: looking up {}", mc.host));
  mc.will_topic = presence_topic(*base_topic, self.device_id);
  mqtt_tx->send(MqttSubscribe{subscription_filter(*base_topic)});
  const std::string broker_name = strf("{}:{}", mc.host, mc.port);
  {
    std::lock_guard lock(status->mu);
    status->status.broker = broker_name;
  }

  // 21: the threads.
  NetworkSession session;
  session.shared = shared;
  session.status = status;
  session.adapter = adapter;
  session.host = host;
  session.threads.push_back(spawn([mc, mqtt_tx, mqtt_events, stop] {
    mqtt_thread_main(mc, mqtt_tx, mqtt_events, std::shared_ptr<const std::atomic<bool>>(stop));
  }));
  ChannelPtr<std::optional<Endpoint>> mapping_channel;
  if (set.port_mapping) {
    mapping_channel = make_channel<std::optional<Endpoint>>();
    session.port_mapping = spawn([mapping_channel, stop, udp_port] {
      port_mapping_thread_main(mapping_channel, stop, udp_port);
    });
  }
  // Every receive lane writes to the queue of each flow.
  for (std::size_t q = 0; q < queues; ++q) {
    session.threads.push_back(spawn([shared, r = adapter->queue_reader(q), w = adapter->queue_writer(q), q]() mutable {
      tap_reader_thread_main(shared, std::move(r), std::move(w), q);
    }));
  }
  for (std::size_t lane = 0; lane < shared->receive_lanes; ++lane) {
    std::vector<std::unique_ptr<FrameWriter>> writers;
    std::vector<std::unique_ptr<FrameReader>> readers;
    for (std::size_t q = 0; q < queues; ++q) {
      writers.push_back(adapter->queue_writer(q));
      readers.push_back(adapter->queue_reader(q));
    }
    session.threads.push_back(spawn([shared, w = std::move(writers), r = std::move(readers), lane]() mutable {
      udp_lane_thread_main(shared, std::move(w), std::move(r), lane == 0);
    }));
  }

  EngineState state;
  state.mqtt_tx = mqtt_tx;
  state.mqtt_events = mqtt_events;
  state.stun_rx = stun_channel;
  state.engine_shared = shared;
  state.net_status = status;
  state.set_address = [host, adapter](Ipv4 ip, uint8_t prefix) { return host->set_ipv4_address(*adapter, ip, prefix); };
  state.base_topic = *base_topic;
  state.broker_name = broker_name;
  state.device_name = name;
  state.self = self;
  state.address = address;
  state.adapter_mac = adapter->mac();
  state.udp_port = udp_port;
  state.default_ttl = default_ttl;
  if (mapping_channel) {
    state.mapping_rx = mapping_channel;
    // The first presence waits a moment for the router's answer, so peers see o= at once.
    state.presence_hold_until = shared->start + PRESENCE_HOLD_FOR_MAPPING;
  }
  state.stun_host = stun_host;
  state.turn_host = turn_host;
  state.turn_user = set.stun_user;
  state.turn_pass = set.stun_pass;
  state.nat_check_names = std::move(nat_check_names);
  state.lookups = lookups;
  apply_server_addresses(state);
  session.threads.push_back(spawn([state = std::move(state)]() mutable { engine_thread_main(std::move(state)); }));

  if (set.voice) {
    const uint16_t voice_port = set.voice_port;
    const Ipv4 vip = address.ip;
    session.threads.push_back(spawn([shared, vip, voice_port] { voice_watch_thread_main(shared, vip, voice_port); }));
  }

  // Last, and only for names: a lookup that hangs holds nothing but its channels, so a stop
  // may leave it behind.
  bool names = false;
  for (const auto& [text, n] : lookups.names) names = names || !n.addr;
  if (names) {
    session.threads.push_back(spawn([lookups, stop] {
      resolver_thread_main(lookups.requests, lookups.answers, std::shared_ptr<const std::atomic<bool>>(stop),
                           [](std::string_view text, uint16_t port) { return resolve_ipv4(text, port); });
    }));
  }

  log_line(strf("started: {} as {} ({}), {} MTU {}, UDP {}", app_name(), name, to_string(address.ip),
                status->status.iface, mtu, udp_port));
  return session;
}

void network_stop(NetworkSession&& s) {
  NetworkSession session = std::move(s);
  if (!session.shared) return;
  session.shared->stop->store(true);
  const auto deadline = EngineClock::now() + STOP_GRACE;
  for (auto& t : session.threads) finish_thread(t, deadline);
  if (session.port_mapping) finish_thread(*session.port_mapping, EngineClock::now() + PORT_MAPPING_STOP_GRACE);
  session.threads.clear();
  session.port_mapping.reset();
  session.adapter.reset();  // the last holder disconnects and closes it
  std::expected<void, std::string> reverted;
  if (session.host) reverted = session.host->revert_system_changes();
  log_line(reverted ? std::string("stopped, system changes reverted")
                    : strf("stopped; system changes not reverted: {}", reverted.error()));
  session.shared.reset();
  session.status.reset();
  return_free_memory();
}

bool network_adapter_failed(const NetworkSession& session) {
  return session.shared && session.shared->adapter_failed.load();
}

}  // namespace tovmira
