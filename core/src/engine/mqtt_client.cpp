#include "engine/mqtt_client.hpp"

#include <algorithm>
#include <thread>

#include "engine/mqtt_client_testing.hpp"
#include "engine/mqtt_codec.hpp"
#include "foundations/net.hpp"
#include "foundations/text.hpp"
#include "platform/tcp_socket.hpp"
#include "platform/tls.hpp"

namespace tovmira {

MqttBackoff mqtt_backoff_step(unsigned current_s, bool long_lived) {
  unsigned wait = long_lived ? 1 : std::max(1u, current_s);
  return {wait, std::min(wait * 2, 30u)};
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds SEND_TIMEOUT{5000};
constexpr milliseconds STOP_SEND_TIMEOUT{1000};
constexpr std::size_t READ_CHUNK = 8192;
constexpr std::size_t MAX_STRING = 0xFFFF;

std::string refusal_text(unsigned code) {
  std::string_view why = code == 4   ? "bad user name or password"
                         : code == 5 ? "not authorized (check user/password, and that the broker ACL allows the topic)"
                                     : "connection refused";
  return strf("MQTT broker: {} (code {})", why, code);
}

std::string suback_text(const std::vector<std::string>& subs) {
  std::string first = subs.empty() ? std::string() : subs.front();
  std::string prefix = first.substr(0, first.find('/'));
  return strf("MQTT broker: not allowed to subscribe to '{}' (check the broker ACL, e.g. `pattern readwrite {}/#`)",
              first, prefix);
}

std::expected<NetAddress, std::string> resolve_broker(const MqttConfig& cfg) {
  if (auto ep = resolve_ipv4(strf("{}:{}", cfg.host, cfg.port), cfg.port)) {
    NetAddress a;
    a.addr[0] = static_cast<uint8_t>(ep->ip.value >> 24);
    a.addr[1] = static_cast<uint8_t>(ep->ip.value >> 16);
    a.addr[2] = static_cast<uint8_t>(ep->ip.value >> 8);
    a.addr[3] = static_cast<uint8_t>(ep->ip.value);
    a.port = ep->port;
    return a;
  }
  if (auto any = resolve_any(cfg.host, cfg.port)) return *any;
  return std::unexpected(strf("cannot resolve {}", cfg.host));
}

class Client {
 public:
  Client(const MqttConfig& cfg, Channel<MqttCommand>& commands, Channel<MqttEvent>& events,
         const std::atomic<bool>& stop, const MqttClientHooks& hooks)
      : cfg_(cfg), commands_(commands), events_(events), stop_(stop), hooks_(hooks), t_(hooks.timings) {}

  void run() {
    unsigned backoff = 1;
    while (!stop_.load()) {
      auto attempt_start = Clock::now();
      auto failure = connection();
      if (!failure) return;  // clean stop
      stream_.reset();
      events_.force_send(MqttDisconnected{*failure});
      auto step = mqtt_backoff_step(backoff, Clock::now() - attempt_start > t_.long_lived);
      backoff = step.next_s;
      auto until = Clock::now() + step.wait_s * t_.backoff_unit;
      while (Clock::now() < until) {
        if (stop_.load()) return;
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
        std::this_thread::sleep_for(std::clamp(left, milliseconds{1}, std::min(t_.pass, milliseconds{100})));
      }
    }
  }

 private:
  // None after a clean stop; otherwise why the attempt or connection ended.
  std::optional<std::string> connection() {
    auto addr = resolve_broker(cfg_);
    if (!addr) return addr.error();
    auto tcp = tcp_connect(*addr, t_.connect_timeout);
    if (!tcp) return tcp.error();
    if (cfg_.tls) {
      TlsOptions opt;
      opt.server_name = cfg_.host;
      opt.verify = cfg_.verify;
      opt.handshake_timeout = t_.handshake_timeout;
      opt.test_extra_roots_pem = hooks_.test_extra_roots_pem;
      auto tls = tls_connect(std::move(*tcp), opt);
      if (!tls) return tls.error();
      stream_ = std::move(*tls);
    } else {
      stream_ = std::make_unique<TcpStream>(std::move(*tcp));
    }
    if (hooks_.transport_ready) hooks_.transport_ready();
    // A connect or handshake can outlast the network that started it. Its CONNECT would take
    // over the client id of the next run's connection and the clean stop would then clear that
    // run's presence, so a stopped client leaves without a word.
    if (stop_.load()) {
      stream_.reset();
      return std::nullopt;
    }
    if (auto s = send(mqtt_encode_connect(cfg_)); !s) return s.error();
    auto now = Clock::now();
    connect_sent_ = last_send_ = last_recv_ = now;
    next_id_ = 1;
    connected_ = false;
    decoder_ = MqttDecoder();
    if (stop_.load()) return clean_stop();

    std::vector<uint8_t> buf(READ_CHUNK);
    for (;;) {
      auto r = stream_->read_some(buf, t_.pass);
      if (!r) return r.error();
      if (r->status == ReadStatus::closed) return std::string("broker closed the connection");
      if (r->status == ReadStatus::data) {
        decoder_.feed(std::span(buf).first(r->n));
        last_recv_ = Clock::now();
      }
      for (;;) {
        auto p = decoder_.next();
        if (!p) return p.error();
        if (!*p) break;
        if (auto f = handle(**p)) return f;
      }
      now = Clock::now();
      if (!connected_ && now - connect_sent_ > t_.connack_timeout)
        return std::string("MQTT broker did not answer CONNECT");
      while (auto cmd = commands_.try_recv()) {
        if (auto f = command(*cmd)) return f;
      }
      now = Clock::now();
      if (connected_ && now - last_send_ > t_.ping_after) {
        if (auto s = send(mqtt_encode_pingreq()); !s) return s.error();
      }
      if (now - last_recv_ > t_.silence_limit) return std::string("MQTT keepalive timeout");
      if (stop_.load()) return clean_stop();
    }
  }

  std::optional<std::string> handle(const MqttPacket& p) {
    switch (p.type()) {
      case MQTT_TYPE_CONNACK: {
        unsigned code = p.body.size() < 2 ? 255 : p.body[1];
        if (code != 0) return refusal_text(code);
        for (const auto& f : subs_) {
          if (auto s = send(mqtt_encode_subscribe(take_id(), f)); !s) return s.error();
        }
        events_.force_send(MqttConnected{});
        connected_ = true;
        return std::nullopt;
      }
      case MQTT_TYPE_PUBLISH: {
        auto pub = mqtt_parse_publish(p);
        if (!pub) return std::nullopt;
        if (pub->packet_id) {
          if (auto s = send(mqtt_encode_puback(*pub->packet_id)); !s) return s.error();
        }
        events_.send(MqttMessage{std::move(pub->topic), std::move(pub->payload)});
        return std::nullopt;
      }
      case MQTT_TYPE_SUBACK:
        if (p.body.size() > 2 && std::find(p.body.begin() + 2, p.body.end(), 0x80) != p.body.end())
          return suback_text(subs_);
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  std::optional<std::string> command(MqttCommand& cmd) {
    if (auto* sub = std::get_if<MqttSubscribe>(&cmd)) {
      if (sub->filter.size() > MAX_STRING) return std::nullopt;  // cannot be framed: dropped
      if (connected_) {
        if (auto s = send(mqtt_encode_subscribe(take_id(), sub->filter)); !s) return s.error();
      }
      subs_.push_back(std::move(sub->filter));
    } else if (auto* pub = std::get_if<MqttPublish>(&cmd)) {
      if (pub->topic.size() > MAX_STRING || pub->payload.size() > MQTT_MAX_REMAINING - 2 - pub->topic.size())
        return std::nullopt;  // cannot be framed: dropped
      if (connected_) {
        if (auto s = send(mqtt_encode_publish(pub->topic, pub->payload, pub->retain)); !s) return s.error();
      }
    } else {
      return std::string("network changed, reconnecting");
    }
    return std::nullopt;
  }

  uint16_t take_id() {
    uint16_t id = next_id_++;
    if (next_id_ == 0) next_id_ = 1;
    return id;
  }

  std::expected<void, std::string> send(const Bytes& b, milliseconds timeout = SEND_TIMEOUT) {
    auto r = stream_->write_all(b, timeout);
    if (r) last_send_ = Clock::now();
    return r;
  }

  std::optional<std::string> clean_stop() {
    (void)send(mqtt_encode_publish(cfg_.will_topic, {}, true), STOP_SEND_TIMEOUT);
    (void)send(mqtt_encode_disconnect(), STOP_SEND_TIMEOUT);
    stream_.reset();
    return std::nullopt;
  }

  const MqttConfig& cfg_;
  Channel<MqttCommand>& commands_;
  Channel<MqttEvent>& events_;
  const std::atomic<bool>& stop_;
  const MqttClientHooks& hooks_;
  const MqttTimings& t_;

  std::vector<std::string> subs_;  // in command order, never shrinking
  std::unique_ptr<ByteStream> stream_;
  MqttDecoder decoder_;
  bool connected_ = false;
  uint16_t next_id_ = 1;
  Clock::time_point connect_sent_, last_send_, last_recv_;
};

}  // namespace

void mqtt_client_run_with(const MqttConfig& cfg, Channel<MqttCommand>& commands, Channel<MqttEvent>& events,
                          const std::atomic<bool>& stop, const MqttClientHooks& hooks) {
  Client(cfg, commands, events, stop, hooks).run();
}

void mqtt_client_run(const MqttConfig& cfg, Channel<MqttCommand>& commands, Channel<MqttEvent>& events,
                     const std::atomic<bool>& stop) {
  static const MqttClientHooks defaults{};
  mqtt_client_run_with(cfg, commands, events, stop, defaults);
}

void mqtt_thread_main(MqttConfig cfg, ChannelPtr<MqttCommand> commands, ChannelPtr<MqttEvent> events,
                      std::shared_ptr<const std::atomic<bool>> stop) {
  mqtt_client_run(cfg, *commands, *events, *stop);
}

}  // namespace tovmira
