// The daemon's side of the control port: connections read together, words run one at a time.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/tcp_socket.hpp"
#include "service/control_protocol.hpp"
#include "service/daemon.hpp"

namespace tovmira {

// One deadline per connection for its request and its reply: a client trickling bytes cannot
// hold the daemon, and silent ones cost 3 s in all since they are read together.
inline constexpr auto CONTROL_DEADLINE = std::chrono::seconds(3);
// Connections beyond this wait in the system's backlog; the listener is not watched meanwhile.
inline constexpr std::size_t CONTROL_PENDING_MAX = 512;
// One user's share of those: a user who holds connections open cannot take the others' places.
// Root's (an administrator's) connections are not capped.
inline constexpr std::size_t CONTROL_PENDING_PER_USER = 8;
// Dropped connections are logged once, then counted into one line a minute at most.
inline constexpr auto CONTROL_DROP_LOG_EVERY = std::chrono::seconds(60);
// `join` may wait for the pairing server: its reply gets this long.
inline constexpr auto CONTROL_SLOW_WORD_DEADLINE = std::chrono::seconds(30);

// A control word: runs on the main thread, or (`own_thread`) on a thread of its own.
using ControlWordFn = std::string (*)(const std::shared_ptr<DaemonState>& state, std::string_view argument);
struct ControlWord {
  std::string_view word;
  ControlWordFn run;
  bool own_thread = false;
};
// The table of words, in one place.
std::span<const ControlWord> control_words();
const ControlWord* find_control_word(std::string_view word);

// Runs one word; the reply without its line end ("ERR unknown command" for no such word).
std::string handle_control_command(const std::shared_ptr<DaemonState>& state, std::string_view word,
                                   std::string_view argument);

class ControlServer {
 public:
  ControlServer(TcpListener listener, std::string token, std::shared_ptr<DaemonState> state);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Waits at most `wait` for anything to do, then accepts every waiting connection, reads
  // what arrived, answers each complete request in turn and drops those past their deadline.
  void serve_turn(std::chrono::milliseconds wait);
  std::size_t pending() const { return pending_.size(); }
  // Waits up to `wait` for the words running on threads of their own and joins them; true when
  // none is left.
  bool join_workers(std::chrono::milliseconds wait);
  // Drops every connection, closes the listener and joins the word threads (a short wait).
  void close();

 private:
  // Who connected, as far as the system says: connections are counted per owner.
  struct Owner {
    std::optional<uint32_t> uid;
    std::string user;  // Windows: the user SID (there uid is 0 for everyone)
    bool privileged = false;
    bool operator==(const Owner&) const = default;
  };
  struct Pending {
    TcpStream stream;
    ControlLineReader reader;
    std::chrono::steady_clock::time_point deadline;
    Owner owner;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void accept_waiting();
  Owner owner_of(const TcpStream& stream) const;
  // True when the connection is done with (answered or dropped).
  bool read_and_answer(Pending& p);
  void answer(Pending& p);
  void note_drop(std::string_view why);
  void reap_workers();

  TcpListener listener_;
  std::string token_;
  std::shared_ptr<DaemonState> state_;
  std::vector<Pending> pending_;
  std::vector<Worker> workers_;
  std::chrono::steady_clock::time_point next_drop_log_{};
  std::size_t unlogged_drops_ = 0;
};

// Writes the reply and one line feed within the time left; the error text when it could not.
std::expected<void, std::string> write_control_reply(TcpStream& stream, std::string_view reply,
                                                     std::chrono::milliseconds time_left);

}  // namespace tovmira
