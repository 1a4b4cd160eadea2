#include "service/control_client.hpp"

#include <algorithm>
#include <chrono>

#include "foundations/datadir.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/tcp_socket.hpp"
#include "service/control_protocol.hpp"

namespace tovmira {

std::expected<std::string, FileError> read_control_token() {
  auto text = read_file(data_file("ipc.token"));
  if (!text) return std::unexpected(text.error());
  return std::string(trim_ascii(*text));
}

ControlTarget local_control_target() {
  ControlTarget t;
  t.port = ipc_port();
  if (auto token = read_control_token()) t.token = std::move(*token);
  return t;
}

std::optional<std::string> control_listener_problem(const std::vector<TcpListenerOwner>& owners, uint16_t port) {
  for (const auto& row : owners)
    if (row.port == port && reaches_loopback4(row) && row.uid != 0)
      return strf("the control port is held by uid {}, not by the service", row.uid);
  return std::nullopt;
}

std::optional<std::string> control_peer_problem(const std::optional<LoopbackPeer>& peer, uint16_t port) {
  if (!peer) return strf("cannot tell what holds the control port 127.0.0.1:{}; the token was not sent", port);
  // Windows names no uid (0 there is not root): only "not the service" is known.
  if (!peer->privileged)
    return strf("something else holds the control port 127.0.0.1:{} ({}not the service); the token was not sent",
                port, peer->uid == 0 ? std::string() : strf("uid {}, ", peer->uid));
  return std::nullopt;
}

bool control_port_not_ours(std::string_view error) {
  return error.starts_with("something else holds the control port") ||
         error.starts_with("cannot tell what holds the control port");
}

namespace {
// Asks about the connection itself: the port may change hands between any look at the
// system's listeners and the connect.
std::optional<std::string> check_control_peer(const TcpStream& stream, uint16_t port) {
  auto local = stream.local_address();
  if (!local) return control_peer_problem(std::nullopt, port);
  return control_peer_problem(loopback_peer(port, local->port), port);
}
}  // namespace

std::expected<std::string, std::string> daemon_request_to(const ControlTarget& target, std::string_view command) {
  using clock = std::chrono::steady_clock;
  NetAddress to;
  parse_ip_literal("127.0.0.1", to);
  to.port = target.port;
  const std::string where = to_string(to);
  auto stream = tcp_connect(to, CONTROL_CONNECT_TIMEOUT);
  if (!stream) return std::unexpected(strf("nothing answers on {} ({})", where, stream.error()));
  // The token goes only to the service: anyone may bind the port while no daemon runs.
  if (auto problem = check_control_peer(*stream, target.port)) return std::unexpected(*problem);

  const auto deadline = clock::now() + CONTROL_REPLY_TIMEOUT;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()));
  };
  std::string request = control_request_text(target.token, command);
  auto sent = stream->write_all({reinterpret_cast<const uint8_t*>(request.data()), request.size()}, left());
  if (!sent) return std::unexpected(sent.error());

  auto unfinished = [&] { return strf("no complete reply from {} within 5 s", where); };
  std::string reply;
  uint8_t buf[8192];
  for (;;) {
    auto wait = left();
    if (wait.count() == 0) return std::unexpected(unfinished());
    auto r = stream->read_some(buf, wait);
    if (!r) return std::unexpected(strf("reply from {} broke off ({})", where, r.error()));
    if (r->status == ReadStatus::closed) break;
    if (r->status == ReadStatus::timeout) continue;
    reply.append(reinterpret_cast<const char*>(buf), r->n);
    if (reply.size() > CONTROL_REPLY_MAX) return std::unexpected(strf("reply from {} is too long", where));
  }
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return utf8_lossy(reply);
}

std::expected<std::string, std::string> daemon_request(std::string_view command) {
  return daemon_request_to(local_control_target(), command);
}

}  // namespace tovmira
