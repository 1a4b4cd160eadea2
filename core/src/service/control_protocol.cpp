#include "service/control_protocol.hpp"

#include <algorithm>
#include <limits>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"

namespace tovmira {

ControlRequest split_control_line(std::string_view line) {
  line = trim_ascii(line);
  ControlRequest r;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) {
    r.token = line;
    return r;
  }
  r.token = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos) {
    r.word = rest;
    return r;
  }
  r.word = rest.substr(0, sp2);
  r.argument = rest.substr(sp2 + 1);
  return r;
}

ControlLineReader::State ControlLineReader::complete() {
  state_ = is_valid_utf8(buf_) ? State::line : State::bad_utf8;
  return state_;
}

ControlLineReader::State ControlLineReader::feed(std::span<const uint8_t> bytes) {
  if (state_ != State::more) return state_;
  std::string_view in(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto lf = in.find('\n');
  std::string_view take = lf == std::string_view::npos ? in : in.substr(0, lf);
  if (buf_.size() + take.size() > CONTROL_LINE_MAX) {
    buf_.clear();
    buf_.shrink_to_fit();
    return state_ = State::too_long;
  }
  buf_.append(take);
  if (lf == std::string_view::npos) return state_;
  return complete();
}

ControlLineReader::State ControlLineReader::finish() {
  if (state_ != State::more) return state_;
  return complete();
}

bool tokens_equal(std::string_view given, std::string_view expected) {
  unsigned diff = given.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

std::string reply_error_tail(std::string_view reply) {
  auto at = reply.find("ERR ");
  if (at == std::string_view::npos) return {};
  return std::string(reply.substr(at));
}

std::size_t parse_logs_count(std::string_view argument) {
  auto v = parse_decimal(argument);
  if (!v) return LOGS_DEFAULT_COUNT;
  // A count beyond any history means all of it.
  return static_cast<std::size_t>(std::min<uint64_t>(*v, std::numeric_limits<std::size_t>::max()));
}

namespace {
std::vector<std::string_view> unicode_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    std::size_t at = i;
    auto c = utf8_next(s, i);
    bool space = c && is_unicode_space(*c);
    if (space && in_word) {
      out.push_back(s.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

// Base64 of UTF-8 text; none when either fails.
std::optional<std::string> decode_base64_text(std::string_view b64) {
  auto bytes = base64_decode(b64);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}
}  // namespace

JoinArguments parse_join_arguments(std::string_view argument) {
  JoinArguments out;
  auto words = unicode_words(argument);
  std::size_t i = 0;
  if (i < words.size() && (words[i] == "save" || words[i] == "connect")) {
    out.connect = words[i] == "connect";
    ++i;
  }
  if (i < words.size()) out.code = std::string(words[i++]);
  if (i < words.size())
    if (auto pw = decode_base64_text(words[i])) out.password = std::move(*pw);
  return out;
}

std::expected<InviteArguments, std::string> parse_invite_arguments(std::string_view argument) {
  if (argument.size() < 5 || argument.substr(0, 5) != "lock ") return InviteArguments{};
  auto pw = decode_base64_text(trim_ascii(argument.substr(5)));
  if (!pw || pw->empty()) return std::unexpected(std::string("empty password"));
  return InviteArguments{true, std::move(*pw)};
}

std::string control_request_text(std::string_view token, std::string_view command) {
  return strf("{} {}\n", token, command);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t at = i;
    auto c = utf8_next(bytes, i);
    if (c) out.append(bytes.substr(at, i - at));
    else append_utf8(out, 0xFFFD);
  }
  return out;
}

}  // namespace tovmira
