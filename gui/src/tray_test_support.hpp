// Test doubles for the tray's seams: a shell that records, windows that record, a clock.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui_state.hpp"
#include "tray_menu.hpp"

namespace tovmira::testing {

// The menu below the voice submenu, as describe() gives it, with Start at boot ticked.
inline constexpr std::string_view MENU_BELOW_VOICE =
    "0\tsep\t0\t-\n"
    "0\tSettings…\t1\t-\n"
    "0\tInvite a device…\t1\t-\n"
    "0\tJoin a network…\t1\t-\n"
    "0\tCopy my virtual IP\t1\t-\n"
    "0\tsep\t0\t-\n"
    "0\tLogs…\t1\t-\n"
    "0\tStart at boot\t1\t1\n"
    "0\tOpen data folder\t1\t-\n"
    "0\tsep\t0\t-\n"
    "0\tAbout Tovmira VPN Rera\t1\t-\n"
    "0\tExit\t1\t-\n";

struct RecordingShell : TrayShell {
  std::vector<IconState> icons;
  std::string tooltip;
  std::vector<std::string> boxes;  // "info: …" / "error: …"
  std::vector<std::string> copied;
  bool copy_ok = true;
  std::vector<bool> autostart_calls;
  TrayResult datadir_reply = std::string("/");
  std::vector<std::string> opened;
  std::optional<std::string> mumble;
  int mumble_lookups = 0;
  std::vector<std::string> mumble_starts;
  std::optional<std::string> mumble_error;

  void set_icon(IconState s) override { icons.push_back(s); }
  void set_tooltip(const std::string& t) override { tooltip = t; }
  std::function<void()> on_box;  // run as each box opens, to see the screen behind it
  void message_box(const std::string& text, MessageKind k) override {
    if (on_box) on_box();
    boxes.push_back((k == MessageKind::Error ? "error: " : "info: ") + text);
  }
  bool copy_to_clipboard(const std::string& t) override {
    copied.push_back(t);
    return copy_ok;
  }
  TrayResult set_autostart(bool on) override {
    autostart_calls.push_back(on);
    return std::string("OK");
  }
  TrayResult datadir() override { return datadir_reply; }
  void open_with_desktop(const std::string& t) override { opened.push_back(t); }
  std::optional<std::string> find_mumble() override {
    ++mumble_lookups;
    return mumble;
  }
  std::optional<std::string> start_mumble(const std::string& path, const std::string& address) override {
    mumble_starts.push_back(path + " " + address);
    return mumble_error;
  }
};

struct RecordingWindow : ActionWindow {
  bool is_shown = true;
  int enables = 0;
  std::string status;
  bool status_error = false;
  int hides = 0;
  bool shown() const override { return is_shown; }
  void enable_buttons() override { ++enables; }
  void set_status(const std::string& t, bool e) override {
    status = t;
    status_error = e;
  }
  void hide() override {
    ++hides;
    is_shown = false;
  }
};

struct RecordingWindows : TrayWindows {
  RecordingWindow settings, join;
  bool settings_exists = true;
  std::optional<std::string> save_note;
  std::vector<std::string> shown;
  void show_invite(GuiState&) override { shown.push_back("invite"); }
  void show_join(GuiState&) override { shown.push_back("join"); }
  void show_logs(GuiState&) override { shown.push_back("logs"); }
  void show_about(GuiState&) override { shown.push_back("about"); }
  ActionWindow* action_window(PendingActionOrigin o) override {
    if (o == PendingActionOrigin::Settings) return settings_exists ? &settings : nullptr;
    if (o == PendingActionOrigin::Join) return &join;
    return nullptr;
  }
  std::optional<std::string> take_save_note() override { return std::exchange(save_note, std::nullopt); }
};

// A GuiState with queues the test drains, a recording shell and windows, and a hand clock.
struct TrayRig {
  RecordingShell shell;
  RecordingWindows* windows = nullptr;
  GuiState g;
  Clock::time_point t = Clock::time_point(std::chrono::hours(1000));

  TrayRig() {
    g.poll_sender = make_channel<TrayRequest>();
    g.action_sender = make_channel<TrayRequest>();
    g.shell = &shell;
    auto w = std::make_unique<RecordingWindows>();
    windows = w.get();
    g.windows = std::move(w);
    g.menu = build_tray_menu(false);
    g.now = [this] { return t; };
  }
  void advance(double seconds) {
    t += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
  // Requests queued so far on both queues, as "code word arg".
  std::vector<TrayRequest> take_requests() {
    std::vector<TrayRequest> out;
    for (auto* q : {&g.poll_sender, &g.action_sender})
      while (auto r = (*q)->try_recv()) out.push_back(*r);
    return out;
  }
  // Queues a status poll the way the loop does, and answers it.
  void status(TrayResult text, std::optional<std::string> peers = std::string()) {
    g.last_status_poll = t;
    TrayReply r{req::status, std::move(text), std::move(peers), 0};
    handle_reply(g, r);
    sync_connect_item(g);
  }
};

}  // namespace tovmira::testing
