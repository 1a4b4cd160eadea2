// Requests from the UI thread to the two worker threads, and the control-port client.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  // Set when the tray ends: a request waiting for its reply gives up within 0.1 s, and none starts.
  const std::atomic<bool>* ending = nullptr;
};
TrayControlTarget tray_control_target();

inline constexpr std::string_view TRAY_ENDING = "the tray is ending";
// The tray's own ending flag, which tray_control_target() hands to every request.
std::atomic<bool>& tray_ending();
// Exit's `stop`: on a connection of its own, waiting at most 0.8 s for the reply.
TrayResult exit_stop_request();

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
// The two request workers, started at once and joined at the end (RAII).
class RequestWorkers {
 public:
  RequestWorkers(std::vector<RequestQueue> queues, ReplyQueue replies, ControlFn control, std::atomic<bool>& ending);
  ~RequestWorkers();  // finish() with no bound
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;
  // Closes the queues, sets the ending flag (a waiting control request gives up) and joins
  // each worker that ends by `deadline`; false when one is still busy (in a run of another
  // program), which the caller must then not outlive with a normal teardown.
  bool finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Worker {
    std::thread thread;
    std::future<void> done;
  };
  std::vector<RequestQueue> queues_;
  std::atomic<bool>& ending_;
  std::vector<Worker> workers_;
};

// Performs one request (what the worker does per item).
TrayReply perform_request(const TrayRequest& r, ControlFn control);

// After an elevated config-import: waits for the service (40 status tries, 0.5 s apart) and
// then asks it to start.
TrayResult wait_for_service_then_start(ControlFn control);

}  // namespace tovmira
