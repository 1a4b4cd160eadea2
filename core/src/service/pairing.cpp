#include "service/pairing.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/invite.hpp"
#include "foundations/log.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"

namespace tovmira {

namespace {

using namespace std::chrono_literals;

// Both sides of a pairing must use these same texts.
constexpr std::string_view PAIRING_SALT = "tovmira-pair-v1";     // 15 characters
constexpr std::string_view BOX_LABEL = "tovmira-pair-box";       // 16 characters
constexpr uint32_t PAIRING_ITERATIONS = 100000;
constexpr std::string_view OFFER_MAGIC = "ZR1";
constexpr auto JOIN_WAIT = 20s;
constexpr auto JOIN_EVENT_WAIT = 700ms;
constexpr auto HOST_EVENT_WAIT = 500ms;
constexpr auto CLIENT_STOP_WAIT = 500ms;
// The creator puts its offer back this often, so that a message someone else left in the box
// cannot hide it for long; and at once (at most once a second) when it sees one.
constexpr auto REPUBLISH_EVERY = 30s;
constexpr auto REPUBLISH_SPACING = 1s;
// How long at least a joiner that sent its answer waits for the creator to take it.
constexpr auto CONFIRM_WAIT = 5s;
// The creator's offer must be up (seen back from the server) this soon after the start: the
// client's own connect time. A first attempt that fails ends the session sooner.
constexpr auto REACH_WAIT = 10s;
// Time for the client to send what was queued before it stops.
constexpr auto SEND_GRACE = 600ms;
constexpr std::size_t AEAD_NONCE_SIZE = 12;

const std::string NO_INVITE_TEXT =
    "no invite found for this code: it expired, was already used, or the device that made it is off-line — ask for "
    "a new code";

ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::mutex seams_mutex;
PairingSeams seams;

PairingSeams current_seams() {
  std::lock_guard lock(seams_mutex);
  return seams;
}

uint64_t unix_now(const PairingSeams& s) {
  if (s.unix_now) return s.unix_now();
  auto t = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t).count();
  return secs < 0 ? 0 : uint64_t(secs);
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// An MQTT client on a thread of its own, stopped when this goes. A client stuck in a resolve
// or connect is left to finish alone after a short wait; it holds its own arguments.
class PairingClient {
 public:
  PairingClient(const PairingSeams& s, MqttConfig cfg)
      : commands(make_channel<MqttCommand>()),
        events(make_channel<MqttEvent>(MQTT_EVENT_CAPACITY)),
        stop_(std::make_shared<std::atomic<bool>>(false)),
        done_(std::make_shared<std::atomic<bool>>(false)) {
    MqttRunner run = s.mqtt ? s.mqtt : MqttRunner(mqtt_thread_main);
    try {
      thread_ = std::thread([run, cfg = std::move(cfg), c = commands, e = events,
                             stop = std::shared_ptr<const std::atomic<bool>>(stop_), done = done_] {
        run(cfg, c, e, stop);
        done->store(true);
      });
    } catch (...) {
      std::fputs("failed to spawn thread\n", stderr);
      std::_Exit(1);
    }
  }
  PairingClient(const PairingClient&) = delete;
  PairingClient& operator=(const PairingClient&) = delete;
  ~PairingClient() { stop(std::chrono::seconds(5)); }

  // Sets the stop flag and waits for the client up to `wait`.
  void stop(std::chrono::milliseconds wait) {
    if (!thread_.joinable()) return;
    stop_->store(true);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done_->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (done_->load())
      thread_.join();
    else
      thread_.detach();
  }

  ChannelPtr<MqttCommand> commands;
  ChannelPtr<MqttEvent> events;

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

// The one session of the process. Each session has an id: a thread of a session that was
// replaced or cancelled changes nothing here any more.
struct SessionSlot {
  uint64_t id = 0;
  std::string code;
  std::string status;
  std::shared_ptr<std::atomic<bool>> stop;
  uint64_t expiry = 0;
};
std::mutex slot_mutex;
std::optional<SessionSlot> slot;
uint64_t last_session_id = 0;

// The session threads, joined once done; at exit those still running get their stop flag and a
// short wait, so that none runs on while the process tears its statics down.
struct SessionThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
  std::shared_ptr<std::atomic<bool>> stop;
};
struct SessionThreads {
  std::vector<SessionThread> list;
  // Joins the finished ones; the caller holds slot_mutex.
  void reap() {
    std::erase_if(list, [](SessionThread& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
  }
  ~SessionThreads() {
    for (auto& t : list) t.stop->store(true);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (auto& t : list) {
      while (!t.done->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      if (t.done->load())
        t.thread.join();
      else
        t.thread.detach();
    }
  }
};
SessionThreads session_threads;

void set_pair_status(uint64_t id, std::string status) {
  std::lock_guard lock(slot_mutex);
  if (slot && slot->id == id) slot->status = std::move(status);
}

struct HostJob {
  uint64_t id;
  std::string server;  // `pair_mqtt` as set, for messages
  MqttConfig mqtt;
  std::string topic;
  Bytes offer;
  Key32 key;
  uint64_t expiry;
  std::shared_ptr<std::atomic<bool>> stop;
};

void pairing_host_thread(HostJob job, PairingSeams s) {
  using steady = std::chrono::steady_clock;
  PairingClient client(s, job.mqtt);
  const std::string answer_topic = job.topic + "/a";
  const std::string confirm_topic = job.topic + "/h";
  const auto every = s.republish_every.count() > 0 ? s.republish_every : std::chrono::milliseconds(REPUBLISH_EVERY);
  const auto reach_wait = s.reach_wait.count() > 0 ? s.reach_wait : std::chrono::milliseconds(REACH_WAIT);
  client.commands->send(MqttSubscribe{answer_topic});
  client.commands->send(MqttSubscribe{job.topic});
  bool connected = false;
  bool ever_connected = false;
  // The offer came back from the server on its own topic: it is up for a joiner to fetch.
  bool offer_up = false;
  const auto started = steady::now();
  // A code nobody can fetch is no code: the session ends with the server and the reason.
  auto fail = [&](std::string_view why) {
    set_pair_status(job.id, strf("{}{} the pairing server {} ({})", PAIRING_FAILED_PREFIX,
                                 ever_connected ? "cannot publish to" : "cannot reach", job.server, why));
  };
  bool hidden = false;  // someone else's message replaced the offer
  steady::time_point last_put{};
  auto put_offer = [&] {
    client.commands->send(MqttPublish{job.topic, job.offer, true});
    last_put = steady::now();
    hidden = false;
  };
  while (!job.stop->load()) {
    if (unix_now(s) >= job.expiry) {
      set_pair_status(job.id, "expired");
      break;
    }
    if (!offer_up && steady::now() - started >= reach_wait) {
      fail(strf("{} within {} s", ever_connected ? "the offer did not come back" : "no answer",
                (reach_wait.count() + 999) / 1000));
      break;
    }
    const auto since = steady::now() - last_put;
    if (connected && (since >= every || (hidden && since >= REPUBLISH_SPACING))) put_offer();
    auto ev = client.events->recv_for(std::min<steady::duration>(
        {HOST_EVENT_WAIT, every, hidden ? std::chrono::milliseconds(100) : HOST_EVENT_WAIT}));
    if (!ev || job.stop->load()) continue;
    if (std::holds_alternative<MqttConnected>(*ev)) {
      connected = ever_connected = true;
      put_offer();
      set_pair_status(job.id, "waiting");
    } else if (auto* d = std::get_if<MqttDisconnected>(&*ev)) {
      connected = false;
      if (!offer_up) {
        fail(d->text.empty() ? std::string("the connection ended") : d->text);
        break;
      }
      if (!d->text.empty()) set_pair_status(job.id, strf("reconnecting to the pairing server ({})", d->text));
    } else if (auto* m = std::get_if<MqttMessage>(&*ev)) {
      if (m->topic == job.topic) {
        if (m->payload == job.offer)
          offer_up = true;
        else
          hidden = true;  // someone else's message in our box, an empty one included: ours goes back
        continue;
      }
      if (m->topic != answer_topic || m->payload.empty()) continue;
      auto name = open_answer(job.key, m->payload);
      if (!name) continue;
      // The code is used up here, by its creator: the joiner trusts the offer only once it
      // hears back its own answer's nonce, so a copy of the offer replayed later leads nowhere.
      client.commands->send(MqttPublish{confirm_topic, seal_confirmation(job.key, m->payload), false});
      client.commands->send(MqttPublish{job.topic, {}, true});
      log_line(strf("short invite code used by {}", *name));
      set_pair_status(job.id, strf("joined {}", *name));
      std::this_thread::sleep_for(SEND_GRACE);
      break;
    }
  }
  // The client's clean stop clears the offer (its will topic is the offer's).
  client.stop(std::chrono::seconds(5));
}

}  // namespace

void set_pairing_seams(PairingSeams s) {
  std::lock_guard lock(seams_mutex);
  seams = std::move(s);
}

PairingKeys derive_pairing_keys(std::string_view code) {
  PairingKeys keys;
  keys.key = pbkdf2_hmac_sha256(bytes_of(code), bytes_of(PAIRING_SALT), PAIRING_ITERATIONS);
  Bytes msg(BOX_LABEL.begin(), BOX_LABEL.end());
  msg.insert(msg.end(), keys.key.begin(), keys.key.end());
  auto h = sha256(msg);
  keys.box_id = hex_encode(std::span<const uint8_t>(h.data(), 16));
  return keys;
}

std::string pairing_topic(const Config& cfg, std::string_view box_id) {
  std::string base = settings_of(cfg).pair_topic;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return strf("{}/{}", base, box_id);
}

std::expected<MqttConfig, std::string> pairing_mqtt_config(const Config& cfg, std::string_view will_topic) {
  const Settings s = settings_of(cfg);
  const std::string_view text = s.pair_mqtt;
  const auto refused = [&] { return std::unexpected(strf("pairing server '{}' is not host:port", text)); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return refused();
  auto port = parse_port(text.substr(colon + 1));
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!port || *port == 0 || trim_unicode(host).empty()) return refused();
  MqttConfig mc;
  mc.host = std::string(trim_unicode(host));
  mc.port = *port;
  mc.tls = s.pair_mqtt_tls;
  mc.verify = true;
  mc.user = s.pair_mqtt_user;
  mc.pass = s.pair_mqtt_pass;
  std::array<uint8_t, 6> id;
  random_bytes(id);
  mc.client_id = "zuq-" + hex_encode(id);
  mc.will_topic = std::string(will_topic);
  return mc;
}

Bytes seal_offer(const Key32& key, uint64_t expiry, std::string_view open_code) {
  Bytes plain(8);
  for (int i = 0; i < 8; ++i) plain[i] = uint8_t(expiry >> (56 - 8 * i));
  plain.insert(plain.end(), open_code.begin(), open_code.end());
  Bytes out(OFFER_MAGIC.begin(), OFFER_MAGIC.end());
  Bytes sealed = aead_seal(key, plain);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::expected<PairingOffer, std::string> open_offer(const Key32& key, ByteView payload, uint64_t now) {
  const std::string damaged = "the invite behind this code is damaged";
  if (payload.size() <= OFFER_MAGIC.size()) return std::unexpected(std::string("this short code does not match (typo?)"));
  auto plain = aead_open(key, payload.subspan(OFFER_MAGIC.size()));
  if (!plain) return std::unexpected(std::string("this short code does not match (typo?)"));
  if (plain->size() < 8) return std::unexpected(damaged);
  PairingOffer offer;
  for (int i = 0; i < 8; ++i) offer.expiry = (offer.expiry << 8) | (*plain)[i];
  if (add_saturating(offer.expiry, PAIRING_CLOCK_GRACE_S) < now)
    return std::unexpected(std::string("this short code has expired — ask for a new one"));
  offer.open_code.assign(plain->begin() + 8, plain->end());
  if (!is_valid_utf8(offer.open_code)) return std::unexpected(damaged);
  return offer;
}

Bytes seal_answer(const Key32& key, std::string_view device_name) { return aead_seal(key, bytes_of(device_name)); }

std::optional<std::string> open_answer(const Key32& key, ByteView payload) {
  auto plain = aead_open(key, payload);
  if (!plain || plain->size() > PAIRING_ANSWER_MAX) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  std::size_t at = 0;
  while (at < text.size())
    if (is_control_character(*utf8_next(text, at))) return std::nullopt;
  return clean_device_name(text);
}

Bytes seal_confirmation(const Key32& key, ByteView answer) {
  return aead_seal(key, answer.first(std::min(answer.size(), AEAD_NONCE_SIZE)));
}

bool confirms(const Key32& key, ByteView confirmation, ByteView answer) {
  if (answer.size() < AEAD_NONCE_SIZE) return false;
  auto plain = aead_open(key, confirmation);
  return plain && plain->size() == AEAD_NONCE_SIZE && std::equal(plain->begin(), plain->end(), answer.begin());
}

std::expected<PairCreated, std::string> pair_create(const Config& cfg) {
  const Settings set = settings_of(cfg);
  if (set.secret.empty()) return std::unexpected(std::string(NO_SECRET_TEXT));
  pair_cancel();
  const PairingSeams s = current_seams();
  uint64_t m = 0;
  if (s.random_m) {
    m = s.random_m();
  } else {
    std::array<uint8_t, 8> r;
    random_bytes(r);
    for (uint8_t b : r) m = (m << 8) | b;
  }
  // The box's topics are built on it: a wildcard or an empty level would make the server
  // refuse them, or hand the offer to other boxes' subscribers.
  if (auto err = check_setting("pair_topic", set.pair_topic)) return std::unexpected(*err);
  const std::string code = short_code_from(m);
  const PairingKeys keys = derive_pairing_keys(*normalize_short_code(code));
  const std::string topic = pairing_topic(cfg, keys.box_id);
  auto mqtt = pairing_mqtt_config(cfg, topic);
  if (!mqtt) return std::unexpected(mqtt.error());
  const uint64_t expiry = add_saturating(unix_now(s), PAIRING_VALID_S);
  HostJob job{0, set.pair_mqtt, std::move(*mqtt), topic, seal_offer(keys.key, expiry, make_invite_code(cfg)),
              keys.key, expiry, std::make_shared<std::atomic<bool>>(false)};
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(slot_mutex);
    if (slot && slot->stop) slot->stop->store(true);  // one made meanwhile by another thread
    job.id = ++last_session_id;
    slot = SessionSlot{job.id, code, "connecting to the pairing server", job.stop, expiry};
    session_threads.reap();
    auto stop = job.stop;
    try {
      std::thread t([job = std::move(job), s, done]() mutable {
        pairing_host_thread(std::move(job), std::move(s));
        done->store(true);
      });
      session_threads.list.push_back(SessionThread{std::move(t), done, std::move(stop)});
    } catch (...) {
      std::fputs("failed to spawn thread\n", stderr);
      std::_Exit(1);
    }
  }
  log_line(strf("short invite code created (valid {} min)", PAIRING_VALID_S / 60));
  return PairCreated{code, expiry};
}

std::string pair_status() {
  const PairingSeams s = current_seams();
  const uint64_t now = unix_now(s);
  std::lock_guard lock(slot_mutex);
  if (!slot) return "none";
  if (slot->status == "waiting") return strf("waiting {} {}", slot->expiry > now ? slot->expiry - now : 0, slot->code);
  return slot->status;
}

void pair_cancel() {
  std::lock_guard lock(slot_mutex);
  if (slot && slot->stop) slot->stop->store(true);
  slot.reset();
}

bool pair_cancel_and_wait(std::chrono::milliseconds wait) {
  pair_cancel();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard lock(slot_mutex);
      session_threads.reap();
      if (session_threads.list.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::expected<std::string, std::string> join_short_code(std::string_view code, const Config& cfg) {
  using steady = std::chrono::steady_clock;
  const PairingSeams s = current_seams();
  const PairingKeys keys = derive_pairing_keys(code);
  const std::string topic = pairing_topic(cfg, keys.box_id);
  const std::string confirm_topic = topic + "/h";
  auto mqtt = pairing_mqtt_config(cfg, topic + "/j");
  if (!mqtt) return std::unexpected(mqtt.error());
  const auto wait = s.join_wait.count() > 0 ? s.join_wait : std::chrono::milliseconds(JOIN_WAIT);
  const auto deadline = steady::now() + wait;
  PairingClient client(s, std::move(*mqtt));
  client.commands->send(MqttSubscribe{confirm_topic});
  client.commands->send(MqttSubscribe{topic});
  bool connected = false;
  bool foreign_offer = false;  // something shaped like an offer that did not open
  std::string last_error;
  std::optional<std::expected<PairingOffer, std::string>> opened;
  // Every message in the box is looked at: anyone may leave one there, and only the first
  // that opens under the key counts.
  while (!opened) {
    const auto now = steady::now();
    if (now >= deadline || process_stop_flag().load()) break;
    auto ev = client.events->recv_for(std::min<steady::duration>(JOIN_EVENT_WAIT, deadline - now));
    if (!ev) continue;
    if (std::holds_alternative<MqttConnected>(*ev)) {
      connected = true;
    } else if (auto* d = std::get_if<MqttDisconnected>(&*ev)) {
      last_error = d->text;
    } else if (auto* m = std::get_if<MqttMessage>(&*ev)) {
      if (m->topic != topic || m->payload.size() <= OFFER_MAGIC.size() ||
          std::string_view(reinterpret_cast<const char*>(m->payload.data()), 3) != OFFER_MAGIC)
        continue;
      if (!aead_open(keys.key, ByteView(m->payload).subspan(OFFER_MAGIC.size()))) {
        foreign_offer = true;
        continue;
      }
      opened = open_offer(keys.key, m->payload, unix_now(s));
    }
  }
  if (!opened) {
    client.stop(CLIENT_STOP_WAIT);
    if (foreign_offer) return std::unexpected(std::string("this short code does not match (typo?)"));
    if (connected) return std::unexpected(NO_INVITE_TEXT);
    // Without any answer there is no error text of the client's to show.
    if (last_error.empty()) last_error = strf("no answer within {} s", (wait.count() + 999) / 1000);
    return std::unexpected(strf("cannot reach the pairing server {} ({}); use the long invite code instead",
                                settings_of(cfg).pair_mqtt, last_error));
  }
  // Everything is checked before the code is used up.
  if (!*opened) {
    client.stop(CLIENT_STOP_WAIT);
    return std::unexpected(opened->error());
  }
  // The creator answers our answer's nonce once, and only while its session lasts: an offer
  // copied and put back after the code was used gets no such answer.
  const Bytes answer = seal_answer(keys.key, device_name(cfg));
  client.commands->send(MqttPublish{topic + "/a", answer, false});
  // Within the join's own wait, but never less than a few seconds after the answer.
  const auto confirm_deadline = std::max(deadline, steady::now() + std::min<steady::duration>(wait, CONFIRM_WAIT));
  bool confirmed = false;
  while (!confirmed && !process_stop_flag().load()) {
    const auto now = steady::now();
    if (now >= confirm_deadline) break;
    auto ev = client.events->recv_for(std::min<steady::duration>(JOIN_EVENT_WAIT, confirm_deadline - now));
    if (!ev) continue;
    if (auto* m = std::get_if<MqttMessage>(&*ev))
      confirmed = m->topic == confirm_topic && confirms(keys.key, m->payload, answer);
  }
  if (!confirmed) {
    client.stop(CLIENT_STOP_WAIT);
    return std::unexpected(NO_INVITE_TEXT);
  }
  client.commands->send(MqttPublish{topic, {}, true});
  std::this_thread::sleep_for(SEND_GRACE);
  client.stop(CLIENT_STOP_WAIT);
  return (*opened)->open_code;
}

std::expected<std::string, std::string> resolve_invite_code(std::string_view code, std::string_view password,
                                                            const Config& cfg) {
  const std::string clean = strip_white_space(code);
  switch (classify_invite_code(clean)) {
    case InviteKind::Open:
      return clean;
    case InviteKind::Locked:
      return open_locked_invite(clean, password);
    case InviteKind::Short: {
      auto normal = normalize_short_code(clean);
      if (!normal) return std::unexpected(std::string("not a short code"));
      return join_short_code(*normal, cfg);
    }
    case InviteKind::NotACode:
      break;
  }
  return std::unexpected(std::string(NOT_A_CODE_TEXT));
}

}  // namespace tovmira
