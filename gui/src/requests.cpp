#include "requests.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "core_runs.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/loopback_peer.hpp"
#include "platform/process.hpp"
#include "platform/system_words.hpp"
#include "platform/tcp_socket.hpp"
#include "service/control_protocol.hpp"

namespace tovmira {
namespace {

TrayResult not_running() { return std::unexpected(std::string(SERVICE_NOT_RUNNING)); }

bool is_not_running(const TrayResult& r) { return !r && r.error() == SERVICE_NOT_RUNNING; }

}  // namespace

std::atomic<bool>& tray_ending() {
  static std::atomic<bool> ending{false};
  return ending;
}

TrayControlTarget tray_control_target() {
  TrayControlTarget t;
  t.ending = &tray_ending();
  if (auto dir = get_env("TOVMIRA_DIR")) t.token_dir = *dir;
  else t.token_dir = default_data_dir().string();
  t.port = ipc_port();
  return t;
}

TrayResult control_reply_result(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  while (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  if (bytes.size() > 3 && bytes.substr(0, 4) == "ERR ") return std::unexpected(std::string(bytes.substr(4)));
  return std::string(bytes);
}

TrayResult control_request_to(const TrayControlTarget& target, std::string_view word, std::string_view arg) {
  const auto ending = [&] { return target.ending && target.ending->load(); };
  if (ending()) return std::unexpected(std::string(TRAY_ENDING));
  const std::string token_path = (std::filesystem::path(target.token_dir) / "ipc.token").string();
  auto token_file = read_file(token_path);
  // A token the user may not read, with the port answering, is a running service the user
  // is not allowed to drive, not an absent one.
  const bool unreadable = !token_file && token_file.error().kind == FileErrorKind::access_denied;
  if (!unreadable && (!token_file || !is_valid_utf8(*token_file))) return not_running();

  NetAddress to;
  to.addr = {127, 0, 0, 1};
  to.port = target.port;
  auto conn = tcp_connect(to, std::chrono::milliseconds(800));
  if (!conn) return not_running();
  if (unreadable) return std::unexpected(token_unreadable_text());
  const std::string token(trim_unicode(*token_file));
  TcpStream s = std::move(*conn);

  if (target.check_owner) {
    // The token is sent only to a server run by the user who owns the token file; anything
    // else listening on the port gets nothing.
    const auto owner = file_owner_uid(token_path);
    const auto local = s.local_address();
    const auto peer = local ? loopback_peer_uid(target.port, local->port) : std::nullopt;
    if (!owner || !peer || *owner != *peer) {
      const std::string who = peer ? std::to_string(*peer) : std::string("unknown");
      std::fputs(strf("control port {} is held by another program (uid {}): token not sent\n",
                      target.port, who).c_str(), stderr);
      return not_running();
    }
  }

  const std::string line = control_request_text(token, strf("{} {}", word, arg));
  auto sent = s.write_all({reinterpret_cast<const uint8_t*>(line.data()), line.size()},
                          std::chrono::milliseconds(target.reply_timeout_ms));
  if (!sent) return std::unexpected(sent.error());

  std::string reply;
  uint8_t buf[16384];
  // Read in short slices, so that the tray's end is seen while a reply is awaited.
  const auto slice = std::chrono::milliseconds(100);
  auto silence = std::chrono::milliseconds(0);
  for (;;) {
    const auto wait = std::clamp(std::chrono::milliseconds(target.reply_timeout_ms) - silence,
                                 std::chrono::milliseconds(1), slice);
    auto r = s.read_some(buf, wait);
    if (!r) return std::unexpected(r.error());
    if (r->status == ReadStatus::closed) break;
    if (r->status == ReadStatus::timeout) {
      if (ending()) return std::unexpected(std::string(TRAY_ENDING));
      silence += wait;
      if (silence >= std::chrono::milliseconds(target.reply_timeout_ms))
        return std::unexpected(reply_timeout_text());
      continue;
    }
    silence = std::chrono::milliseconds(0);
    if (reply.size() + r->n > CONTROL_REPLY_MAX) return std::unexpected(std::string("reply too long"));
    reply.append(reinterpret_cast<const char*>(buf), r->n);
  }
  return control_reply_result(reply);
}

TrayResult control_request(std::string_view word, std::string_view arg) {
  return control_request_to(tray_control_target(), word, arg);
}

TrayResult exit_stop_request() {
  TrayControlTarget t = tray_control_target();
  t.ending = nullptr;
  t.reply_timeout_ms = 800;
  return control_request_to(t, "stop", "");
}

std::string base64_encode_standard(std::string_view bytes) {
  return base64_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, false);
}

std::string core_exe_path() {
  const std::string self = current_executable_path();
  if (!self.empty()) {
    std::error_code ec;
    const auto beside = path_from_utf8(self).parent_path() / ("tovmira" TOVMIRA_EXE_SUFFIX);
    if (std::filesystem::status(beside, ec).type() != std::filesystem::file_type::not_found && !ec)
      return path_to_utf8(beside);
  }
  return "tovmira";
}

TrayResult wait_for_service_then_start(ControlFn control) {
  for (int i = 0; i < 40; ++i) {
    if (control("status", "")) return control("start", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return std::unexpected(std::string("settings saved, but the service did not come up"));
}

TrayReply perform_request(const TrayRequest& r, ControlFn control) {
  TrayReply out;
  out.code = r.code;
  out.id = r.id;
  auto decoded_arg = [&]() -> std::string {
    auto b = base64_decode(r.arg);
    return b ? std::string(b->begin(), b->end()) : std::string();
  };
  switch (r.code) {
    case req::status:
      out.result = control("status", "");
      if (out.result) {
        if (auto p = control("peers", "")) out.peers = std::move(*p);
      }
      return out;
    case req::start_service:
      out.result = start_service_elevated();
      return out;
    case req::setcfg_start: {
      auto saved = control(r.word, r.arg);
      if (is_not_running(saved)) {
        out.result = core_config_import(decoded_arg(), true);
        if (out.result) out.result = wait_for_service_then_start(control);
      } else if (!saved) {
        out.result = std::move(saved);
      } else {
        out.result = control("start", "");
        // A running network is restarted by the save itself, so a start that finds one under
        // way means the save worked.
        if (!out.result && out.result.error() == "busy (starting)") out.result = std::string("OK");
      }
      return out;
    }
    default:
      break;
  }
  out.result = control(r.word, r.arg);
  if (!is_not_running(out.result)) return out;
  switch (r.code) {
    case req::invite: out.result = core_invite(r.arg); break;
    case req::join_connect:
      out.result = core_join(r.arg, true);
      if (out.result) out.result = wait_for_service_then_start(control);
      break;
    case req::join_save: out.result = core_join(r.arg, false); break;
    case req::getcfg: out.result = core_config_export(); break;
    case req::setcfg: out.result = core_config_import(decoded_arg(), false); break;
    case req::gensecret: out.result = core_gen_secret(); break;
    case req::autoconnect: out.result = core_boot(r.arg == "1"); break;
    case req::pair_create:
      out.result = std::unexpected(std::string(
          "short codes are kept alive by the service: start it first (Connect), or use the long code"));
      break;
    default: break;
  }
  return out;
}

void request_worker(const RequestQueue& requests, const ReplyQueue& replies, ControlFn control) {
  for (;;) {
    auto r = requests->recv_for(std::chrono::milliseconds(500));
    if (!r) {
      if (requests->closed()) return;
      continue;
    }
    replies->send(perform_request(*r, control));  // dropped when the UI has gone
  }
}

RequestWorkers::RequestWorkers(std::vector<RequestQueue> queues, ReplyQueue replies, ControlFn control,
                               std::atomic<bool>& ending)
    : queues_(std::move(queues)), ending_(ending) {
  for (const RequestQueue& q : queues_) {
    std::promise<void> finished;
    Worker w;
    w.done = finished.get_future();
    w.thread = std::thread([q, replies, control, finished = std::move(finished)]() mutable {
      request_worker(q, replies, control);
      finished.set_value();
    });
    workers_.push_back(std::move(w));
  }
}

RequestWorkers::~RequestWorkers() { (void)finish(std::chrono::steady_clock::time_point::max()); }

bool RequestWorkers::finish(std::chrono::steady_clock::time_point deadline) {
  for (const RequestQueue& q : queues_) q->close();
  ending_.store(true);
  bool all = true;
  for (Worker& w : workers_) {
    if (!w.thread.joinable()) continue;
    if (deadline != std::chrono::steady_clock::time_point::max() &&
        w.done.wait_until(deadline) != std::future_status::ready) {
      all = false;
      continue;
    }
    w.thread.join();
  }
  return all;
}

}  // namespace tovmira
