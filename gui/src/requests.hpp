// Requests from the UI thread to the two worker threads, and the control-port client.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundations/channel.hpp"
#include "service/control_client.hpp"  // CONTROL_REPLY_MAX

namespace tovmira {

// A success text or an error text: what every request and system operation of the tray gives.
using TrayResult = std::expected<std::string, std::string>;

inline constexpr std::string_view SERVICE_NOT_RUNNING = "service not running";

// Request codes; the worker serves each as the table in requests.cpp says.
namespace req {
inline constexpr uint8_t status = 0, start = 1, stop = 2, invite = 3, join_connect = 4, getcfg = 5,
                         setcfg = 6, setcfg_start = 7, logs = 8, gensecret = 9, autoconnect = 10,
                         exit_stop = 11, start_service = 12, abandon_stop = 13, join_save = 14,
                         pair_create = 15, pair_status = 16, pair_cancel = 17;
}

struct TrayRequest {
  uint8_t code = 0;
  std::string_view word;  // a fixed control word
  std::string arg;
  uint64_t id = 0;  // matches the reply to the action that asked
};

struct TrayReply {
  uint8_t code = 0;
  TrayResult result;
  std::optional<std::string> peers;  // code 0 only: the peers reply when it succeeded
  uint64_t id = 0;
};

// Where the control-port client finds the daemon; the real one reads the environment and the
// identity, tests point it elsewhere.
struct TrayControlTarget {
  std::string token_dir;  // folder of ipc.token
  uint16_t port = 47820;
  bool check_owner = true;  // send the token only to a server of the token file's owner
  int reply_timeout_ms = 30000;  // longest silence while the reply comes
};
TrayControlTarget tray_control_target();

// One control request: connect (0.8 s), send "{token} {word} {arg}\n", read to the end (30 s of
// silence at most, CONTROL_REPLY_MAX at most), strip the trailing line feeds and the "ERR " of an error.
TrayResult control_request(std::string_view word, std::string_view arg);
TrayResult control_request_to(const TrayControlTarget& target, std::string_view word, std::string_view arg);
// The reply handling alone (after the bytes arrived): for tests and the fuzz target.
TrayResult control_reply_result(std::string_view bytes);

// RFC 4648 base64, standard alphabet, padded.
std::string base64_encode_standard(std::string_view bytes);

// The core program the tray runs: "tovmira" beside the tray's executable when it is there,
// else the bare name (found on PATH).
std::string core_exe_path();

using RequestQueue = ChannelPtr<TrayRequest>;
using ReplyQueue = ChannelPtr<TrayReply>;

// Body of both worker threads: serves requests in order until `requests` is closed and drained.
// `control` performs the control requests (tests pass a fake).
using ControlFn = TrayResult (*)(std::string_view word, std::string_view arg);
void request_worker(const RequestQueue& requests, const ReplyQueue& replies, ControlFn control);
// Performs one request (what the worker does per item).
TrayReply perform_request(const TrayRequest& r, ControlFn control);

// After an elevated config-import: waits for the service (40 status tries, 0.5 s apart) and
// then asks it to start.
TrayResult wait_for_service_then_start(ControlFn control);

}  // namespace tovmira
