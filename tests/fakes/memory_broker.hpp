// An in-memory MQTT broker for tests of code that takes an MQTT runner: exact-topic and
// one-level '+' subscriptions, retained messages (an empty one removes), the will on a clean
// stop, and switches for an unreachable or stuck server.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/mqtt_client.hpp"

namespace tovmira::testing {

class MemoryBroker : public std::enable_shared_from_this<MemoryBroker> {
 public:
  struct Published {
    std::string topic;
    std::vector<uint8_t> payload;
    bool retain;
  };

  // The runner to hand to the code under test.
  MqttRunner runner() {
    auto self = shared_from_this();
    return [self](MqttConfig cfg, ChannelPtr<MqttCommand> cmds, ChannelPtr<MqttEvent> events,
                  std::shared_ptr<const std::atomic<bool>> stop) { self->run(cfg, *cmds, *events, *stop); };
  }

  std::atomic<bool> unreachable{false};  // every connect fails with "connection refused"
  std::atomic<bool> stuck{false};        // the client hangs in its connect and ignores stop

  std::map<std::string, std::vector<uint8_t>> retained() {
    std::lock_guard lock(mutex_);
    return retained_;
  }
  std::vector<Published> published() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Publishes as an outside client would.
  void publish(const std::string& topic, std::vector<uint8_t> payload, bool retain) {
    deliver(topic, std::move(payload), retain);
  }
  // Whether a client holds this very filter (its retained messages have then been sent).
  bool subscribed(const std::string& filter) {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : clients_)
      for (auto& f : c.filters)
        if (f == filter) return true;
    return false;
  }
  int clients() {
    std::lock_guard lock(mutex_);
    return int(clients_.size());
  }

 private:
  struct Client {
    Channel<MqttEvent>* events;
    std::vector<std::string> filters;
  };

  static bool matches(const std::string& filter, const std::string& topic) {
    std::size_t f = 0, t = 0;
    while (f < filter.size() && t <= topic.size()) {
      if (filter[f] == '+') {
        while (t < topic.size() && topic[t] != '/') ++t;
        ++f;
        continue;
      }
      if (t >= topic.size() || filter[f] != topic[t]) return false;
      ++f, ++t;
    }
    return f == filter.size() && t == topic.size();
  }

  void deliver(const std::string& topic, std::vector<uint8_t> payload, bool retain) {
    std::lock_guard lock(mutex_);
    log_.push_back({topic, payload, retain});
    if (retain) {
      if (payload.empty())
        retained_.erase(topic);
      else
        retained_[topic] = payload;
    }
    for (auto& [id, c] : clients_)
      for (auto& f : c.filters)
        if (matches(f, topic)) {
          c.events->send(MqttMessage{topic, payload});
          break;
        }
  }

  void run(const MqttConfig& cfg, Channel<MqttCommand>& cmds, Channel<MqttEvent>& events, const std::atomic<bool>& stop) {
    using namespace std::chrono_literals;
    if (stuck) {
      while (stuck) std::this_thread::sleep_for(10ms);
      return;
    }
    while (!stop && unreachable) {
      events.force_send(MqttDisconnected{"connection refused"});
      std::this_thread::sleep_for(50ms);
    }
    if (stop) return;
    const int id = next_id_++;
    {
      std::lock_guard lock(mutex_);
      clients_[id] = Client{&events, {}};
    }
    events.force_send(MqttConnected{});
    while (!stop) {
      auto cmd = cmds.recv_for(10ms);
      if (!cmd) continue;
      if (auto* s = std::get_if<MqttSubscribe>(&*cmd)) {
        std::lock_guard lock(mutex_);
        clients_[id].filters.push_back(s->filter);
        for (auto& [t, p] : retained_)
          if (matches(s->filter, t)) events.send(MqttMessage{t, p});
      } else if (auto* p = std::get_if<MqttPublish>(&*cmd)) {
        deliver(p->topic, p->payload, p->retain);
      }
    }
    {
      std::lock_guard lock(mutex_);
      clients_.erase(id);
    }
    // A clean stop clears the will topic.
    if (!cfg.will_topic.empty()) deliver(cfg.will_topic, {}, true);
  }

  std::mutex mutex_;
  std::map<int, Client> clients_;
  std::map<std::string, std::vector<uint8_t>> retained_;
  std::vector<Published> log_;
  std::atomic<int> next_id_{0};
};

}  // namespace tovmira::testing
