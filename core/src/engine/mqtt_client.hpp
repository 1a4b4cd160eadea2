// MQTT 3.1.1 client thread: QoS 0 publish and subscribe, clean session, an empty retained will,
// over TCP or TLS, reconnecting with back-off until its stop flag is set.
//
// Usage (engine, pairing):
//   auto cmds = make_channel<MqttCommand>();                    // unbounded: our own commands
//   auto events = make_channel<MqttEvent>(MQTT_EVENT_CAPACITY); // bounded: the broker fills it
//   cmds->send(MqttSubscribe{topic + "/p/+"});                  // may be queued before the start
//   auto stop = std::shared_ptr<std::atomic<bool>>(shared, &shared->stop);  // or a flag of its own
//   std::thread t(mqtt_thread_main, cfg, cmds, events, stop);
//   cmds->send(MqttPublish{topic, payload, true});              // any thread, dropped unless connected
//   while (auto ev = events->recv_for(100ms)) { std::visit(..., *ev); }
//   stop->store(true); t.join();   // within ~100 ms; clears the will topic, then DISCONNECT
// Message events beyond the event channel's capacity are dropped; Connected and Disconnected
// always get through. Republish what matters on every Connected.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "foundations/channel.hpp"

namespace tovmira {

struct MqttConfig {
  std::string host;
  std::string user;  // empty: none
  std::string pass;  // sent only with a user name
  std::string client_id;
  std::string will_topic;  // also cleared at a clean stop
  uint16_t port = 1883;
  bool tls = false;
  bool verify = true;  // check the broker's certificate against the built-in roots
};

struct MqttPublish {
  std::string topic;
  std::vector<uint8_t> payload;
  bool retain = false;
};
struct MqttSubscribe {
  std::string filter;
};
struct MqttReconnect {};
using MqttCommand = std::variant<MqttPublish, MqttSubscribe, MqttReconnect>;

struct MqttConnected {};
struct MqttDisconnected {
  std::string text;
};
struct MqttMessage {
  std::string topic;
  std::vector<uint8_t> payload;
};
using MqttEvent = std::variant<MqttConnected, MqttDisconnected, MqttMessage>;

inline constexpr std::size_t MQTT_EVENT_CAPACITY = 4096;

// Runs until `stop` is set (checked at least every 100 ms, and once a blocked resolve, connect
// or handshake returns). Nothing happens when it is set at entry.
void mqtt_client_run(const MqttConfig& cfg, Channel<MqttCommand>& commands,
                     Channel<MqttEvent>& events, const std::atomic<bool>& stop);

// Thread body: holds its arguments for the client's life and releases them when it ends.
void mqtt_thread_main(MqttConfig cfg, ChannelPtr<MqttCommand> commands,
                      ChannelPtr<MqttEvent> events, std::shared_ptr<const std::atomic<bool>> stop);

// Back-off between attempts: the wait after a failure and the back-off for the next one.
struct MqttBackoff {
  unsigned wait_s;
  unsigned next_s;
};
// `current_s` is the back-off in force (1 at first); `long_lived` means the failed attempt had
// started more than 30 s earlier.
MqttBackoff mqtt_backoff_step(unsigned current_s, bool long_lived);

}  // namespace tovmira
