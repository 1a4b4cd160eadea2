#include "platform/loopback_peer.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/files.hpp"

namespace tovmira {
namespace {

std::optional<uint32_t> hex_number(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

std::optional<uint32_t> dec_value(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// "ADDR:PORT" with the port in hex.
std::optional<uint32_t> port_of(std::string_view endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto p = hex_number(endpoint.substr(colon + 1));
  if (!p || *p > 0xFFFF) return std::nullopt;
  return p;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<uint32_t> tcp_table_peer_uid(std::string_view table, uint16_t local_port,
                                           uint16_t remote_port) {
  for (std::string_view line : split(table, '\n')) {
    const auto f = fields(line);
    // sl local rem st tx:rx tr:tm retrnsmt uid ...
    if (f.size() < 8 || f[3] == "0A") continue;
    auto lp = port_of(f[1]), rp = port_of(f[2]);
    if (!lp || !rp || *lp != local_port || *rp != remote_port) continue;
    if (auto uid = dec_value(f[7])) return uid;
  }
  return std::nullopt;
}

uint16_t socket_local_port(std::intptr_t handle) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

std::optional<uint32_t> loopback_peer_uid(uint16_t server_port, uint16_t client_port) {
  // A server may also take IPv4 connections on an IPv6 socket; both tables are looked at.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_file(table);
    if (!text) continue;
    if (auto uid = tcp_table_peer_uid(*text, server_port, client_port)) return uid;
  }
  return std::nullopt;
}

std::optional<uint32_t> file_owner_uid(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

}  // namespace tovmira
