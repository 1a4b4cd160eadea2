// Test seams of the MQTT client: shorter timers and extra trusted roots. The program itself
// runs mqtt_client_run, which uses the defaults below.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "engine/mqtt_client.hpp"

namespace tovmira {

struct MqttTimings {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds connack_timeout{15000};
  std::chrono::milliseconds ping_after{20000};     // idle sending before PINGREQ
  std::chrono::milliseconds silence_limit{60000};  // nothing received: the connection is dead
  std::chrono::milliseconds long_lived{30000};     // an attempt older than this resets the back-off
  std::chrono::milliseconds backoff_unit{1000};    // one second of back-off
  std::chrono::milliseconds pass{100};             // read time-out, and so the stop-flag pace
};

struct MqttClientHooks {
  MqttTimings timings;
  std::string test_extra_roots_pem;
  // Runs once the stream is open, before anything is sent on it (a slow connect or handshake).
  std::function<void()> transport_ready;
};

void mqtt_client_run_with(const MqttConfig& cfg, Channel<MqttCommand>& commands,
                          Channel<MqttEvent>& events, const std::atomic<bool>& stop,
                          const MqttClientHooks& hooks);

}  // namespace tovmira
