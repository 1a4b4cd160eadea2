// Small text helpers shared by every module: "{}" formatting (g++ 12 has no <format>),
// trimming and ASCII case folding.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovmira {

namespace detail {
inline void strf_append(std::string& out, std::string_view v) { out.append(v); }
inline void strf_append(std::string& out, const char* v) { out.append(v ? v : ""); }
inline void strf_append(std::string& out, const std::string& v) { out.append(v); }
inline void strf_append(std::string& out, char v) { out.push_back(v); }
inline void strf_append(std::string& out, bool v) { out.append(v ? "true" : "false"); }
template <typename T>
  requires std::is_integral_v<T>
void strf_append(std::string& out, T v) {
  out.append(std::to_string(v));
}
inline void strf_append(std::string& out, double v) { out.append(std::to_string(v)); }

inline void strf_rest(std::string& out, std::string_view pat) { out.append(pat); }
template <typename A, typename... R>
void strf_rest(std::string& out, std::string_view pat, const A& a, const R&... r) {
  auto at = pat.find("{}");
  if (at == std::string_view::npos) {
    out.append(pat);
    return;
  }
  out.append(pat.substr(0, at));
  strf_append(out, a);
  strf_rest(out, pat.substr(at + 2), r...);
}
}  // namespace detail

// strf("cmd failed: {} -> {}", a, b): each "{}" takes the next argument in turn.
template <typename... A>
std::string strf(std::string_view pattern, const A&... args) {
  std::string out;
  out.reserve(pattern.size() + 16 * sizeof...(A));
  detail::strf_rest(out, pattern, args...);
  return out;
}

// ASCII white space only; Unicode-aware trimming lives in trim_unicode.
std::string_view trim_ascii(std::string_view s);
// Trims Unicode White_Space (UTF-8) at both ends.
std::string_view trim_unicode(std::string_view s);
std::string to_lower_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
std::vector<std::string_view> split(std::string_view s, char sep);
// The items with `sep` between them.
std::string join(const std::vector<std::string>& items, std::string_view sep);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Decodes one scalar value at `at` and advances past it. Invalid or truncated sequences
// (overlong forms and surrogates included) give none and advance by one byte.
std::optional<char32_t> utf8_next(std::string_view s, std::size_t& at);
bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);
// C0 controls, DEL and C1 controls.
bool is_control_character(char32_t c);
// One or more ASCII digits, optionally after one '+', nothing else; a value beyond the range
// reads as UINT64_MAX.
std::optional<uint64_t> parse_decimal(std::string_view s);
// parse_decimal with a value of 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view s);

}  // namespace tovmira
