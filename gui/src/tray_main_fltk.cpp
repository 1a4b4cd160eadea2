#include <FL/Fl.H>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core_runs.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "gui_state.hpp"
#include "icon.hpp"
#include "platform/desktop.hpp"
#include "platform/env.hpp"
#include "platform/process_info.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray_icon.hpp"
#include "tray_args.hpp"
#include "tray_main.hpp"
#include "tray_menu.hpp"
#include "ui_pieces.hpp"

namespace tovmira {
namespace {

class FltkShell final : public TrayShell {
 public:
  TrayIcon* icon = nullptr;

  void set_icon(IconState state) override {
    if (icon) icon->set_image(render_icon(64, state, false));
  }
  void set_tooltip(const std::string& text) override {
    if (icon) icon->set_tooltip(text);
  }
  void message_box(const std::string& text, MessageKind kind) override {
    (void)tovmira::message_box(text, kind, "OK", false);
  }
  bool copy_to_clipboard(const std::string& text) override { return tovmira::copy_to_clipboard(text); }
  TrayResult set_autostart(bool on) override { return tovmira::set_autostart(on); }
  TrayResult datadir() override {
    // On the UI thread: wait a few seconds at most, not the workers' thirty.
    TrayControlTarget t = tray_control_target();
    t.reply_timeout_ms = 3000;
    return control_request_to(t, "datadir", "");
  }
  void open_with_desktop(const std::string& target) override { open_with_desktop_opener(target); }
  std::optional<std::string> find_mumble() override { return find_mumble_client(); }
  std::optional<std::string> start_mumble(const std::string& path, const std::string& address) override {
    auto r = start_detached({path, address});
    if (!r) return r.error();
    return std::nullopt;
  }
};

void set_toolkit_look() {
  Fl::scheme("gtk+");
  Fl::background(0x14, 0x1B, 0x24);
  Fl::background2(0x1E, 0x28, 0x34);
  Fl::foreground(0xE6, 0xEC, 0xF2);
  Fl::set_color(FL_SELECTION_COLOR, 0x2E, 0xC4, 0xB6);
  Fl::visible_focus(0);
  FL_NORMAL_SIZE = 14;
}

void open_window(GuiState& g, TrayWindow w) {
  switch (w) {
    case TrayWindow::join: g.windows->show_join(g); break;
    case TrayWindow::logs: g.windows->show_logs(g); break;
    case TrayWindow::about: g.windows->show_about(g); break;
    case TrayWindow::share: g.windows->show_invite(g); break;
    case TrayWindow::settings: send_request(g, req::getcfg, "getcfg"); break;
  }
}

void loop(GuiState& g, TrayIcon& icon, const ReplyQueue& replies) {
  g.last_status_poll = g.now() - std::chrono::seconds(10);
  g.last_pair_poll = g.last_logs_poll = g.now();
  g.status_in_flight = false;
  // A message box holds the loop; its own turns keep the polls and the status line going.
  set_message_box_turn([&] {
    tray_loop_turn(g, icon.take_events(), replies, true);
    icon.publish_menu();
  });
  while (!g.quit_requested) {
    Fl::wait(0.05);
    tray_loop_turn(g, icon.take_events(), replies, false);
    icon.publish_menu();
  }
  set_message_box_turn({});
}

}  // namespace

int tray_main(int argc, char** argv) {
  prepare_std_streams();
  ignore_sigpipe();
  const TrayArgs args = parse_tray_args(process_arguments(argc, argv));
  if (args.version) {
    std::fputs(strf("{} tray {}\n", app_name(), app_version()).c_str(), stdout);
    return 0;
  }
  if (args.export_dir) {
    if (auto r = export_icons(*args.export_dir); !r) {
      std::fputs((r.error() + "\n").c_str(), stderr);
      return 1;
    }
    return 0;
  }
  const uint16_t port = ipc_port();
  auto lock = acquire_instance_lock(port == 65535 ? 47821 : static_cast<uint16_t>(port + 1));
  if (!lock) return 0;  // another tray runs

  if (Fl::lock() != 0) {
    std::fputs("cannot start the toolkit's thread support\n", stderr);
    return 1;
  }
  set_toolkit_look();

  auto poll_q = make_channel<TrayRequest>();
  auto action_q = make_channel<TrayRequest>();
  auto replies = make_channel<TrayReply>();
  RequestWorkers workers({action_q, poll_q}, replies, &control_request, tray_ending());

  GuiState g;
  g.poll_sender = poll_q;
  g.action_sender = action_q;
  g.windows = make_tray_windows();
  g.menu = build_tray_menu(autostart_enabled());
  FltkShell shell;
  g.shell = &shell;

  auto icon = create_tray_icon(render_icon(64, IconState::off, false), std::string(app_name()),
                               std::chrono::seconds(10));
  if (!icon) {
    std::fputs("cannot create tray icon (is a system tray / StatusNotifier host running?)\n", stderr);
    return 1;
  }
  shell.icon = icon.get();
  icon->set_menu(&g.menu.model);
  icon->publish_menu();
  if (args.open) open_window(g, *args.open);

  loop(g, *icon, replies);

  // Exit ends the tray within 2 s whatever the workers are doing: stop goes on its own short
  // connection, then waiting requests give up and the workers are joined.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1900);
  icon.reset();
  if (g.stop_on_quit) (void)exit_stop_request();
  const bool joined = workers.finish(deadline);
  replies->close();
  if (!joined) {
    // A worker is still inside a run of another program (an elevation prompt): leave without
    // tearing down what it may still use.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tovmira
