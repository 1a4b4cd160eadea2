#include "service/control_server.hpp"

#include <algorithm>
#include <thread>

#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/tcp_listeners.hpp"

namespace tovmira {

namespace {
using steady = std::chrono::steady_clock;

std::chrono::milliseconds until(steady::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()));
}

// A word that may wait long runs beside the main thread and answers on its own.
void slow_word_worker(std::shared_ptr<DaemonState> state, const ControlWord* word, std::string argument,
                      TcpStream stream, std::shared_ptr<std::atomic<bool>> done) {
  std::string reply = word->run(state, argument);
  (void)write_control_reply(stream, reply, CONTROL_SLOW_WORD_DEADLINE);
  stream.close();
  done->store(true);
}

constexpr auto CLOSE_JOIN_WAIT = std::chrono::seconds(5);
}  // namespace

const ControlWord* find_control_word(std::string_view word) {
  for (const auto& w : control_words())
    if (w.word == word) return &w;
  return nullptr;
}

std::string handle_control_command(const std::shared_ptr<DaemonState>& state, std::string_view word,
                                   std::string_view argument) {
  const ControlWord* w = find_control_word(word);
  if (w == nullptr) return "ERR unknown command";
  return w->run(state, argument);
}

std::expected<void, std::string> write_control_reply(TcpStream& stream, std::string_view reply,
                                                     std::chrono::milliseconds time_left) {
  const auto deadline = steady::now() + time_left;
  auto r = stream.write_all({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}, time_left);
  if (!r) return r;
  static constexpr uint8_t lf = '\n';
  return stream.write_all({&lf, 1}, until(deadline));
}

ControlServer::ControlServer(TcpListener listener, std::string token, std::shared_ptr<DaemonState> state)
    : listener_(std::move(listener)), token_(std::move(token)), state_(std::move(state)) {}

ControlServer::~ControlServer() { close(); }

void ControlServer::close() {
  pending_.clear();
  listener_.close();
  if (!join_workers(CLOSE_JOIN_WAIT)) {
    // Still stuck in a word after the wait: the process ends without them.
    log_line(strf("ipc: {} control word(s) still running at exit", workers_.size()));
    for (auto& w : workers_) w.thread.detach();
    workers_.clear();
  }
}

void ControlServer::reap_workers() {
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.thread.join();
    return true;
  });
}

bool ControlServer::join_workers(std::chrono::milliseconds wait) {
  const auto deadline = steady::now() + wait;
  for (;;) {
    reap_workers();
    if (workers_.empty()) return true;
    if (steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ControlServer::note_drop(std::string_view why) {
  const auto now = steady::now();
  if (now < next_drop_log_) {
    ++unlogged_drops_;
    return;
  }
  if (unlogged_drops_ > 0)
    log_line(strf("ipc: {} ({} more connections dropped since the last note)", why, unlogged_drops_));
  else
    log_line(strf("ipc: {}", why));
  unlogged_drops_ = 0;
  next_drop_log_ = now + CONTROL_DROP_LOG_EVERY;
}

ControlServer::Owner ControlServer::owner_of(const TcpStream& stream) const {
  auto from = stream.peer_address();
  if (!from) return {};
  // The client's socket is the "server end" seen from our side of the same connection.
  auto peer = loopback_peer(from->port, listener_.port());
  if (!peer) return {};
  return Owner{peer->uid, peer->user, peer->privileged};
}

void ControlServer::accept_waiting() {
  while (pending_.size() < CONTROL_PENDING_MAX) {
    auto s = listener_.accept(std::chrono::milliseconds(0));
    if (!s || !s->is_open()) return;
    Owner owner = owner_of(*s);
    if (owner.privileged) {
      // The system's own clients are not capped: they could stop the daemon anyway.
      pending_.push_back(Pending{std::move(*s), ControlLineReader{}, steady::now() + CONTROL_DEADLINE, owner});
      continue;
    }
    auto same = std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.owner == owner; });
    if (static_cast<std::size_t>(same) >= CONTROL_PENDING_PER_USER) {
      const std::string who = !owner.user.empty() ? "user " + owner.user
                              : owner.uid                ? strf("uid {}", *owner.uid)
                                                         : std::string();
      note_drop(!who.empty() ? strf("{} already has {} connections waiting; one more refused", who, same)
                             : strf("{} connections of an unknown user are waiting; one more refused", same));
      continue;  // closed as it goes
    }
    pending_.push_back(Pending{std::move(*s), ControlLineReader{}, steady::now() + CONTROL_DEADLINE, owner});
  }
}

void ControlServer::answer(Pending& p) {
  auto req = split_control_line(p.reader.line());
  if (!tokens_equal(req.token, token_)) {
    (void)write_control_reply(p.stream, "ERR bad token", until(p.deadline));
    return;
  }
  const ControlWord* w = find_control_word(req.word);
  if (w != nullptr && w->own_thread) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(
        Worker{std::thread(slow_word_worker, state_, w, std::string(req.argument), std::move(p.stream), done), done});
    return;
  }
  std::string reply = handle_control_command(state_, req.word, req.argument);
  if (auto r = write_control_reply(p.stream, reply, until(p.deadline)); !r) note_drop(r.error());
}

bool ControlServer::read_and_answer(Pending& p) {
  uint8_t buf[8192];
  for (;;) {
    bool would_block = false;
    auto n = p.stream.recv_now(buf, would_block);
    if (!n) {
      note_drop(n.error());
      return true;
    }
    if (would_block) return false;
    ControlLineReader::State state =
        *n == 0 ? p.reader.finish() : p.reader.feed({buf, *n});
    switch (state) {
      case ControlLineReader::State::more:
        continue;
      case ControlLineReader::State::line:
        answer(p);
        return true;
      case ControlLineReader::State::too_long:
        (void)write_control_reply(p.stream, "ERR request too long", until(p.deadline));
        return true;
      case ControlLineReader::State::bad_utf8:
        note_drop("the request is not UTF-8");
        return true;
    }
  }
}

void ControlServer::serve_turn(std::chrono::milliseconds wait) {
  reap_workers();
  if (unlogged_drops_ > 0 && steady::now() >= next_drop_log_) {
    log_line(strf("ipc: {} connections dropped in the last minute", unlogged_drops_));
    unlogged_drops_ = 0;
    next_drop_log_ = steady::now() + CONTROL_DROP_LOG_EVERY;
  }
  for (const auto& p : pending_) wait = std::min(wait, until(p.deadline) + std::chrono::milliseconds(1));
  std::vector<TcpStream*> streams;
  streams.reserve(pending_.size());
  for (auto& p : pending_) streams.push_back(&p.stream);
  std::unique_ptr<bool[]> ready(new bool[pending_.size() + 1]());
  bool listener_ready = false;
  // At the cap a waiting connection stays waiting: watching the listener would only spin.
  const TcpListener* listener = pending_.size() < CONTROL_PENDING_MAX ? &listener_ : nullptr;
  auto r = wait_any_readable(listener, listener_ready, streams, {ready.get(), pending_.size()}, wait);
  if (!r) {
    log_line(strf("ipc: {}", r.error()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  // Done ones leave the list; the rest keep their order.
  std::vector<Pending> keep;
  keep.reserve(pending_.size());
  const auto now = steady::now();
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    Pending& p = pending_[i];
    bool done = ready[i] && read_and_answer(p);
    if (!done && now >= p.deadline) {
      note_drop("no complete request within 3 s");
      done = true;
    }
    if (!done) keep.push_back(std::move(p));
  }
  pending_ = std::move(keep);
  if (listener_ready) accept_waiting();
}

}  // namespace tovmira
