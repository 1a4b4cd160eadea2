// The tray's UI state: one record owned by the UI thread, with the seams to the screen
// (TrayShell) and to the windows (TrayWindows).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "icon.hpp"
#include "menu_model.hpp"
#include "requests.hpp"

namespace tovmira {

using Clock = std::chrono::steady_clock;

enum class PendingActionOrigin { Menu = 0, Settings = 1, Join = 2 };
enum class PendingActionKind { Save = 0, Connect = 1, Disconnect = 2, StartService = 3 };
enum class MessageKind { Info = 0, Error = 1, Warning = 2 };

struct PendingAction {
  PendingActionOrigin origin = PendingActionOrigin::Menu;
  PendingActionKind kind = PendingActionKind::Connect;
  std::optional<Clock::time_point> started_at;  // empty while the request is in flight
  // The request whose reply belongs to this action; replies with other ids are stale.
  uint64_t request_id = 0;
};

// What the menu logic asks of the screen and the system. The FLTK/X11 side implements it;
// tests record the calls.
class TrayShell {
 public:
  virtual ~TrayShell() = default;
  virtual void set_icon(IconState state) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // A modal box with "OK" and no Cancel.
  virtual void message_box(const std::string& text, MessageKind kind) = 0;
  virtual bool copy_to_clipboard(const std::string& text) = 0;
  virtual TrayResult set_autostart(bool on) = 0;
  // The data folder as the daemon reports it (a control request on the UI thread).
  virtual TrayResult datadir() = 0;
  // Opens a checked folder or a fixed web address with the desktop's opener, not waiting.
  virtual void open_with_desktop(const std::string& target) = 0;
  virtual std::optional<std::string> find_mumble() = 0;
  // Starts the client with `address` as its only argument; the system's error text on failure.
  virtual std::optional<std::string> start_mumble(const std::string& path, const std::string& address) = 0;
};

// The Settings and Join windows as the pending action sees them.
class ActionWindow {
 public:
  virtual ~ActionWindow() = default;
  virtual bool shown() const = 0;
  virtual void enable_buttons() = 0;
  virtual void set_status(const std::string& text, bool error) = 0;
  virtual void hide() = 0;
};

struct GuiState;

// The tray's windows (settings, invite, join, logs, about). The menu calls these; the
// default does nothing, the windows override it.
class TrayWindows {
 public:
  virtual ~TrayWindows() = default;
  virtual void show_invite(GuiState&) {}
  virtual void show_join(GuiState&) {}
  virtual void show_logs(GuiState&) {}
  virtual void show_about(GuiState&) {}
  // Replies of codes 3, 5, 8, 9, 15, 16 and 17.
  virtual void handle_reply(GuiState&, const TrayReply&) {}
  // The window of that origin when it exists (Settings or Join), else null.
  virtual ActionWindow* action_window(PendingActionOrigin) { return nullptr; }
  // The settings window's pending save note, taken (absent afterwards).
  virtual std::optional<std::string> take_save_note() { return std::nullopt; }
  virtual bool pair_polling_shown() const { return false; }  // invite window shown, code live
  virtual bool logs_shown() const { return false; }
};

// The windows the tray program uses; app_windows.cpp makes them.
std::unique_ptr<TrayWindows> make_tray_windows();

struct TrayMenu {
  MenuModel model;
  MenuId status_item = 0, connect_item = 0, devices_menu = 0, voice_menu = 0, settings_item = 0,
         invite_item = 0, join_item = 0, copy_ip_item = 0, logs_item = 0, autostart_item = 0,
         open_data_item = 0, about_item = 0, exit_item = 0;
  MenuId devices_placeholder = 0, devices_hint = 0, voice_placeholder = 0, install_mumble_item = 0;
};

struct DeviceEntry {
  std::string key, label, name_text, copy_text, version_text;
  MenuId submenu = 0, name_item = 0, copy_item = 0, version_item = 0;
};

struct VoiceEntry {
  std::string address, label;
  MenuId item = 0;
  std::string port;
};

struct LastStatus {
  bool ok = false;
  bool token_unreadable = false;  // the service runs, but this user may not drive it
  bool active = false;
  std::string ip;
  std::string name;
};

struct GuiState {
  RequestQueue poll_sender;
  RequestQueue action_sender;
  TrayShell* shell = nullptr;
  std::unique_ptr<TrayWindows> windows;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  TrayMenu menu;
  std::vector<DeviceEntry> devices;
  std::map<MenuId, std::string> copy_ip_targets;
  std::vector<VoiceEntry> voice_items;
  LastStatus last_status;
  std::optional<PendingAction> pending;
  bool quit_requested = false;
  bool stop_on_quit = false;  // Exit: the tray's end sends `stop` on a connection of its own

  std::optional<IconState> icon_state;
  std::string status_text = "Starting…";
  std::string tooltip;
  bool devices_placeholder_shown = true;
  bool voice_placeholder_shown = true;
  bool install_item_shown = false;
  std::optional<PendingActionKind> connect_item_kind;
  bool autostart_change_in_flight = false;
  uint64_t autostart_requests = 0;  // Start at boot requests without a reply yet
  std::optional<std::string> mumble_path;
  std::optional<Clock::time_point> mumble_looked_up_at;

  // Event-loop times kept here so the reply rules can move them.
  Clock::time_point last_status_poll{};
  Clock::time_point last_pair_poll{};
  Clock::time_point last_logs_poll{};
  bool status_in_flight = false;
  uint64_t next_request_id = 1;
};

// Queues a request for its worker: codes 0 and 8 to the poll worker, all others to the action
// worker. Dropped silently when the worker has gone. Returns the request's identifier.
uint64_t send_request(GuiState& g, uint8_t code, std::string_view word, std::string arg = {});

}  // namespace tovmira
