// The control port's wire form: one request line per connection ("token word argument"),
// read from the stream in pieces, and the readers of the words' arguments.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tovmira {

// A request line longer than this (line feed not counted) is refused.
inline constexpr std::size_t CONTROL_LINE_MAX = 64 * 1024;
inline constexpr std::size_t LOGS_DEFAULT_COUNT = 300;

struct ControlRequest {
  std::string_view token;
  std::string_view word;
  std::string_view argument;  // may hold spaces
};

// Trims the line, then: token up to the first space, word up to the next, the rest is the
// argument. Without a second space the word is all the rest; without any space the whole
// line is the token.
ControlRequest split_control_line(std::string_view line);

// Gathers one request line from the bytes of a connection as they arrive.
class ControlLineReader {
 public:
  enum class State {
    more,       // no line feed yet
    line,       // line() is complete
    too_long,   // more than CONTROL_LINE_MAX bytes before a line feed
    bad_utf8,   // the line is not UTF-8
  };
  // Takes the next bytes; once the state is not `more` further bytes are ignored.
  State feed(std::span<const uint8_t> bytes);
  // The stream ended: what arrived is the line (also when empty).
  State finish();
  State state() const { return state_; }
  // The line without its line feed.
  std::string_view line() const { return buf_; }

 private:
  State complete();
  std::string buf_;
  State state_ = State::more;
};

// Same length and bytes; every byte of `expected` is looked at whatever the input.
bool tokens_equal(std::string_view given, std::string_view expected);

// From the first "ERR " to the end; empty when there is none.
std::string reply_error_tail(std::string_view reply);

// `logs` argument: unsigned decimal, one leading '+' allowed; 300 when absent or not a number.
std::size_t parse_logs_count(std::string_view argument);

// `join` argument: [save|connect] code [base64 password], split at Unicode white space.
struct JoinArguments {
  bool connect = true;
  std::string code;      // empty when missing
  std::string password;  // empty when missing or not base64 of UTF-8
};
JoinArguments parse_join_arguments(std::string_view argument);

// `invite` argument: "lock " and base64 of a password asks for a locked code; anything else an
// open one. The error is "empty password".
struct InviteArguments {
  bool locked = false;
  std::string password;
};
std::expected<InviteArguments, std::string> parse_invite_arguments(std::string_view argument);

// What a client sends: "{token} {command}\n".
std::string control_request_text(std::string_view token, std::string_view command);

// Text as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tovmira
