#include <bit>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "foundations/encoding.hpp"
#include "platform/linux/proc_net_tcp.hpp"

namespace tovmira {

namespace {

std::optional<uint32_t> hex_word(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

// The kernel prints each 32-bit word of the address as the native-endian reading of its
// network-order bytes.
void word_to_bytes(uint32_t w, uint8_t* out) { std::memcpy(out, &w, 4); }

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "sl: local remote state ...": the address hex (8 or 32 digits), the port and the state.
template <std::size_t N>
bool parse_row(std::string_view line, std::array<uint8_t, N>& addr, uint16_t& port) {
  auto f = fields(line);
  if (f.size() < 4 || f[0].empty() || f[0].back() != ':') return false;
  if (f[3] != "0A") return false;
  std::string_view local = f[1];
  auto colon = local.find(':');
  if (colon != N * 2) return false;
  auto p = hex_word(local.substr(colon + 1));
  if (!p || local.size() - colon - 1 != 4) return false;
  for (std::size_t w = 0; w < N / 4; ++w) {
    auto word = hex_word(local.substr(w * 8, 8));
    if (!word || local.substr(w * 8, 8).size() != 8) return false;
    word_to_bytes(*word, addr.data() + w * 4);
  }
  port = static_cast<uint16_t>(*p);
  return true;
}

template <typename Row>
std::vector<Row> parse_table(std::string_view text) {
  std::vector<Row> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (header) {
      header = false;
      continue;
    }
    Row row;
    if (parse_row(line, row.address, row.port)) out.push_back(row);
  }
  return out;
}

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

}  // namespace

std::vector<TcpListener4> parse_proc_net_tcp(std::string_view text) { return parse_table<TcpListener4>(text); }
std::vector<TcpListener6> parse_proc_net_tcp6(std::string_view text) { return parse_table<TcpListener6>(text); }

std::optional<std::vector<TcpListener4>> tcp_listeners_v4() {
  auto text = slurp("/proc/net/tcp");
  if (!text) return std::nullopt;
  return parse_proc_net_tcp(*text);
}

std::optional<std::vector<TcpListener6>> tcp_listeners_v6() {
  auto text = slurp("/proc/net/tcp6");
  if (!text) return std::nullopt;
  return parse_proc_net_tcp6(*text);
}

}  // namespace tovmira
