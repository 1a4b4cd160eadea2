// Test helpers around the MQTT client: a client on its own thread with short timers, event
// waits, and a scripted broker end on a loopback listener that speaks raw bytes.
#pragma once
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/mqtt_client.hpp"
#include "engine/mqtt_client_testing.hpp"
#include "engine/mqtt_codec.hpp"
#include "platform/tcp_socket.hpp"
#include "platform/tls.hpp"

namespace tovmira::testing {

using namespace std::chrono_literals;

inline MqttClientHooks fast_hooks() {
  MqttClientHooks h;
  h.timings.connect_timeout = 3s;
  h.timings.handshake_timeout = 3s;
  h.timings.connack_timeout = 5s;
  h.timings.backoff_unit = 20ms;
  h.timings.pass = 20ms;
  return h;
}

class ClientRunner {
 public:
  ClientRunner(MqttConfig cfg, MqttClientHooks hooks = fast_hooks(), std::vector<MqttCommand> before = {})
      : cfg_(std::move(cfg)), hooks_(std::move(hooks)) {
    for (auto& c : before) cmds.send(std::move(c));
    thread_ = std::thread([this] { mqtt_client_run_with(cfg_, cmds, events, stop, hooks_); });
  }
  ~ClientRunner() { finish(); }
  void finish() {
    stop = true;
    if (thread_.joinable()) thread_.join();
  }
  bool running() const { return thread_.joinable(); }

  // The next event within `timeout`, skipping none.
  std::optional<MqttEvent> next(std::chrono::milliseconds timeout = 5s) { return events.recv_for(timeout); }
  // Waits for a Connected, failing on a Disconnected when `strict`.
  bool wait_connected(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = events.recv_for(50ms);
      if (ev && std::holds_alternative<MqttConnected>(*ev)) return true;
      if (ev) held.push_back(std::move(*ev));
    }
    return false;
  }
  std::optional<std::string> wait_disconnected(std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = events.recv_for(50ms);
      if (ev && std::holds_alternative<MqttDisconnected>(*ev)) return std::get<MqttDisconnected>(*ev).text;
      if (ev) held.push_back(std::move(*ev));
    }
    return std::nullopt;
  }
  // The next message on `topic` (others are kept in `held`).
  std::optional<MqttMessage> wait_message(const std::string& topic, std::chrono::milliseconds timeout = 5s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto ev = events.recv_for(50ms);
      if (!ev) continue;
      if (auto* m = std::get_if<MqttMessage>(&*ev); m && m->topic == topic) return *m;
      held.push_back(std::move(*ev));
    }
    return std::nullopt;
  }

  Channel<MqttCommand> cmds;
  Channel<MqttEvent> events{MQTT_EVENT_CAPACITY};
  std::atomic<bool> stop{false};
  std::vector<MqttEvent> held;

 private:
  MqttConfig cfg_;
  MqttClientHooks hooks_;
  std::thread thread_;
};

// The broker's side of one connection, driven by the test.
class BrokerConn {
 public:
  explicit BrokerConn(TcpStream s) : s_(std::move(s)) {}
  bool ok() const { return s_.is_open(); }
  bool send(const Bytes& b) { return s_.write_all(b, 2s).has_value(); }
  // The next whole packet from the client within `timeout`.
  std::optional<MqttPacket> packet(std::chrono::milliseconds timeout = 3s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto p = dec_.next();
      if (p && *p) return **p;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      uint8_t buf[4096];
      auto r = s_.read_some(buf, std::min(left, std::chrono::milliseconds{50}));
      if (!r || r->status == ReadStatus::closed) {
        eof_ = true;
        return std::nullopt;
      }
      if (r->status == ReadStatus::data) dec_.feed(std::span(buf, r->n));
    }
  }
  // The whole framed packet as the client sent it.
  std::optional<Bytes> raw(std::chrono::milliseconds timeout = 3s) {
    auto p = packet(timeout);
    if (!p) return std::nullopt;
    return mqtt_frame(p->first, p->body);
  }
  // True when the client closes its end within `timeout` without sending anything more.
  bool closed_by_client(std::chrono::milliseconds timeout = 3s) {
    auto p = packet(timeout);
    return !p && eof_;
  }
  void close() { s_.close(); }

 private:
  TcpStream s_;
  MqttDecoder dec_;
  bool eof_ = false;
};

class FakeBroker {
 public:
  explicit FakeBroker(bool v6 = false) {
    auto l = tcp_listen_loopback(0, v6);
    if (l) listener_ = std::move(*l);
    ok_ = l.has_value();
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return listener_.port(); }
  MqttConfig config(std::string client_id = "dev1") const {
    MqttConfig c;
    c.host = "127.0.0.1";
    c.port = port();
    c.client_id = std::move(client_id);
    c.will_topic = "net/abc/p/dev1";
    return c;
  }
  std::optional<BrokerConn> accept(std::chrono::milliseconds timeout = 5s) {
    auto s = listener_.accept(timeout);
    if (!s || !s->is_open()) return std::nullopt;
    return BrokerConn(std::move(*s));
  }
  // Accepts, takes the CONNECT and answers CONNACK with `code`.
  std::optional<BrokerConn> accept_and_ack(uint8_t code = 0) {
    auto c = accept();
    if (!c) return std::nullopt;
    auto p = c->packet();
    if (!p || p->first != MQTT_CONNECT) return std::nullopt;
    c->send({0x20, 2, 0, code});
    return c;
  }

 private:
  TcpListener listener_;
  bool ok_ = false;
};

// Talks HTTP over TLS to an `openssl s_server -www` and returns its status page, or what failed.
inline std::string tls_status_page(uint16_t port, const std::string& host, bool verify, const std::string& ca) {
  NetAddress a;
  parse_ip_literal("127.0.0.1", a);
  a.port = port;
  auto tcp = tcp_connect(a, 2s);
  if (!tcp) return "connect: " + tcp.error();
  TlsOptions opt;
  opt.server_name = host;
  opt.verify = verify;
  opt.test_extra_roots_pem = ca;
  auto tls = tls_connect(std::move(*tcp), opt);
  if (!tls) return "handshake: " + tls.error();
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  if (!(*tls)->write_all(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()), 2s)) return "write";
  std::string page;
  uint8_t buf[4096];
  for (;;) {
    auto r = (*tls)->read_some(buf, 2s);
    if (!r || r->status != ReadStatus::data) break;
    page.append(reinterpret_cast<char*>(buf), r->n);
  }
  return page;
}

}  // namespace tovmira::testing
