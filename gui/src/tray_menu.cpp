#include "tray_menu.hpp"

#include <cstdio>
#include <filesystem>

#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "foundations/unicode_alnum.hpp"
#include "settings_form.hpp"

namespace tovmira {
namespace {

void set_status_line(GuiState& g, const std::string& text) {
  g.status_text = text;
  g.menu.model.set_text(g.menu.status_item, text);
}

void restore_connect_item(GuiState& g) {
  if (!g.connect_item_kind) return;
  g.connect_item_kind.reset();
  MenuModel& m = g.menu.model;
  m.set_text(g.menu.connect_item, connect_item_text(g.last_status));
  m.set_enabled(g.menu.connect_item, !g.last_status.token_unreadable);
  m.set_enabled(g.menu.join_item, true);
}

void copy_and_tell(GuiState& g, const std::string& address) {
  const bool ok = g.shell && g.shell->copy_to_clipboard(address);
  set_status_line(g, strf(ok ? "Copied {}" : "Could not copy {}", address));
}

void show_error(GuiState& g, const std::optional<std::string>& message) {
  if (message && g.shell) g.shell->message_box(*message, MessageKind::Error);
}

// The settings window's note belongs to the save that set it: whatever ends the pending action
// takes it, and only that save's success shows it.
std::optional<std::string> take_save_note(GuiState& g) {
  return g.windows ? g.windows->take_save_note() : std::nullopt;
}

void handle_action_reply(GuiState& g, const TrayReply& reply) {
  // Only the reply of the pending action's own request counts; one that arrives after the
  // action was cancelled or replaced changes nothing.
  if (!g.pending || reply.id != g.pending->request_id) return;
  std::optional<std::string> message;
  if (!reply.result) {
    message = finish_pending_action(g, reply.result.error());
  } else if (reply.code == req::join_save) {
    finish_pending_action(g, std::nullopt);
    if (g.shell) g.shell->message_box("Saved. Connect from the tray menu when you are ready.", MessageKind::Info);
  } else if (reply.code == req::setcfg) {
    finish_pending_action(g, std::nullopt);
  } else {
    g.pending->started_at = g.now();
    if (g.pending->origin != PendingActionOrigin::Menu && g.windows) {
      if (ActionWindow* w = g.windows->action_window(g.pending->origin))
        w->set_status(reply.code == req::stop ? "Disconnecting…" : "Connecting…", false);
    }
  }
  if (message) {
    restore_connect_item(g);
    show_error(g, message);
  }
  g.last_status_poll = g.now() - std::chrono::seconds(10);
}

void handle_autoconnect_reply(GuiState& g, const TrayReply& reply) {
  if (g.autostart_requests > 0) --g.autostart_requests;
  const bool last = g.autostart_requests == 0;
  if (last) g.autostart_change_in_flight = false;
  if (reply.result) return;
  if (last) {
    // Only the last click's outcome decides the tick; an earlier failure is overtaken.
    MenuModel& m = g.menu.model;
    const bool restored = !m.at(g.menu.autostart_item).ticked;
    m.set_ticked(g.menu.autostart_item, restored);
    if (g.shell) (void)g.shell->set_autostart(restored);
  }
  show_error(g, strf("Start at boot failed: {}", reply.result.error()));
}

}  // namespace

uint64_t send_request(GuiState& g, uint8_t code, std::string_view word, std::string arg) {
  const uint64_t id = g.next_request_id++;
  TrayRequest r{code, word, std::move(arg), id};
  const RequestQueue& q = code == req::status || code == req::logs ? g.poll_sender : g.action_sender;
  if (q) (void)q->send(std::move(r));
  return id;
}

TrayMenu build_tray_menu(bool autostart_ticked) {
  TrayMenu t;
  MenuModel& m = t.model;
  t.status_item = m.make("Starting…", false);
  t.connect_item = m.make("Connect");
  t.devices_menu = m.make_submenu("Devices");
  t.voice_menu = m.make_submenu("Voice chat (Mumble)");
  t.settings_item = m.make("Settings…");
  t.invite_item = m.make("Invite a device…");
  t.join_item = m.make("Join a network…");
  t.copy_ip_item = m.make("Copy my virtual IP");
  t.logs_item = m.make("Logs…");
  t.autostart_item = m.make_check("Start at boot", autostart_ticked);
  t.open_data_item = m.make("Open data folder");
  t.about_item = m.make(strf("About {}", app_name()));
  t.exit_item = m.make("Exit");
  t.devices_placeholder = m.make("No devices yet", false);
  t.devices_hint = m.make("(open a device for its details and to copy its IP)", false);
  t.voice_placeholder = m.make("No voice server on the network", false);
  t.install_mumble_item = m.make("Install Mumble…");
  m.append(t.voice_menu, t.voice_placeholder);
  m.append(t.devices_menu, t.devices_placeholder);
  for (MenuId id : {t.status_item, t.connect_item, t.devices_menu, t.voice_menu, m.make_separator(),
                    t.settings_item, t.invite_item, t.join_item, t.copy_ip_item, m.make_separator(),
                    t.logs_item, t.autostart_item, t.open_data_item, m.make_separator(), t.about_item,
                    t.exit_item})
    m.append(m.root(), id);
  return t;
}

bool start_pending_action(GuiState& g, PendingActionOrigin origin, PendingActionKind kind, uint8_t code,
                          std::string_view word, std::string arg) {
  if (g.pending) return false;
  g.pending = PendingAction{origin, kind, std::nullopt, 0};
  g.pending->request_id = send_request(g, code, word, std::move(arg));
  return true;
}

std::optional<std::string> checked_data_folder(const std::string& reply) {
  auto refuse = [&](const char* why) -> std::optional<std::string> {
    std::fputs(strf("data folder not opened: {}\n", why).c_str(), stderr);
    return std::nullopt;
  };
  if (reply.empty() || !path_from_utf8(reply).is_absolute()) return refuse("not an absolute path");
  std::size_t at = 0;
  while (at < reply.size()) {
    auto c = utf8_next(reply, at);
    if (!c) return refuse("not valid text");
    if (is_control_character(*c)) return refuse("control characters in the path");
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(path_from_utf8(reply), ec)) return refuse("not an existing folder");
  return reply;
}

void handle_menu_event(GuiState& g, MenuId id) {
  const TrayMenu& t = g.menu;
  if (id == t.connect_item) {
    if (g.pending || g.last_status.token_unreadable) return;  // a running service is never started again
    if (!g.last_status.ok)
      start_pending_action(g, PendingActionOrigin::Menu, PendingActionKind::StartService, req::start_service, "");
    else if (g.last_status.active)
      start_pending_action(g, PendingActionOrigin::Menu, PendingActionKind::Disconnect, req::stop, "stop");
    else
      start_pending_action(g, PendingActionOrigin::Menu, PendingActionKind::Connect, req::start, "start");
  } else if (id == t.settings_item) {
    send_request(g, req::getcfg, "getcfg");
  } else if (id == t.invite_item) {
    if (g.windows) g.windows->show_invite(g);
  } else if (id == t.join_item) {
    if (g.windows) g.windows->show_join(g);
  } else if (id == t.copy_ip_item) {
    copy_and_tell(g, g.last_status.ip);
  } else if (id == t.logs_item) {
    if (g.windows) g.windows->show_logs(g);
  } else if (id == t.autostart_item) {
    const bool on = g.menu.model.at(t.autostart_item).ticked;
    g.autostart_change_in_flight = true;
    ++g.autostart_requests;
    if (g.shell) (void)g.shell->set_autostart(on);
    send_request(g, req::autoconnect, "autoconnect", on ? "1" : "0");
  } else if (id == t.open_data_item) {
    if (!g.shell) return;
    auto dir = g.shell->datadir();
    if (!dir) return;
    if (auto checked = checked_data_folder(*dir)) g.shell->open_with_desktop(*checked);
  } else if (id == t.about_item) {
    if (g.windows) g.windows->show_about(g);
  } else if (id == t.exit_item) {
    // Not through the action queue, where a busy request would hold the end.
    set_status_line(g, "Disconnecting…");
    g.stop_on_quit = true;
    g.quit_requested = true;
  } else if (id == t.install_mumble_item) {
    if (g.shell) g.shell->open_with_desktop(MUMBLE_DOWNLOAD_URL);
  } else {
    for (const VoiceEntry& e : g.voice_items)
      if (e.item == id) {
        const VoiceEntry copy = e;
        open_voice_chat(g, copy);
        return;
      }
    if (auto it = g.copy_ip_targets.find(id); it != g.copy_ip_targets.end()) copy_and_tell(g, it->second);
  }
}

void tray_loop_turn(GuiState& g, const std::vector<MenuId>& picks, const ReplyQueue& replies, bool box_open) {
  using namespace std::chrono;
  const auto now = g.now();
  const auto period = g.pending ? milliseconds(500) : milliseconds(2000);
  if (!g.status_in_flight && now - g.last_status_poll > period) {
    send_request(g, req::status, "status");
    g.last_status_poll = now;
    g.status_in_flight = true;
  }
  if (g.windows->pair_polling_shown() && now - g.last_pair_poll > seconds(1)) {
    send_request(g, req::pair_status, "pair-status");
    g.last_pair_poll = now;
  }
  if (g.windows->logs_shown() && now - g.last_logs_poll > seconds(2)) {
    send_request(g, req::logs, "logs", "500");
    g.last_logs_poll = now;
  }
  // A pick made while a box holds the screen is dropped: run after the box, it would act on a
  // state the user no longer sees.
  if (!box_open)
    for (MenuId id : picks) handle_menu_event(g, id);
  while (auto r = replies->try_recv()) handle_reply(g, *r);
  sync_connect_item(g);
}

void handle_reply(GuiState& g, const TrayReply& reply) {
  switch (reply.code) {
    case req::status: {
      const StatusView v = handle_status_reply(g, reply);
      follow_up_pending(g, v);
      g.status_in_flight = false;
      return;
    }
    case req::start:
    case req::stop:
    case req::join_connect:
    case req::setcfg:
    case req::setcfg_start:
    case req::start_service:
    case req::join_save:
      handle_action_reply(g, reply);
      return;
    case req::autoconnect:
      handle_autoconnect_reply(g, reply);
      return;
    case req::exit_stop:
      g.quit_requested = true;
      return;
    case req::abandon_stop:
      return;
    default:
      if (g.windows) g.windows->handle_reply(g, reply);
      return;
  }
}

void follow_up_pending(GuiState& g, const StatusView& status) {
  if (!g.pending || !g.pending->started_at || g.last_status_poll < *g.pending->started_at) return;
  const std::string state = status.ok ? status.state : std::string();
  const std::string error = status.ok ? status.error : std::string();
  const auto elapsed = g.now() - *g.pending->started_at;
  const long long s = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  enum { wait, success, failure } outcome = wait;
  std::string failure_text, progress;
  bool send_stop = false;
  switch (g.pending->kind) {
    case PendingActionKind::Save:
    case PendingActionKind::Connect:
      if (state == "connected") {
        outcome = success;
      } else if (state == "stopped" && !error.empty()) {
        outcome = failure;
        failure_text = error;
      } else if (error.rfind("MQTT broker:", 0) == 0) {
        outcome = failure;
        failure_text = error;
        send_stop = true;
      } else if (elapsed > std::chrono::seconds(30)) {
        outcome = failure;
        failure_text = strf("No connection after {} s: {}", s, error.empty() ? std::string("no answer from the MQTT server") : error);
        send_stop = true;
      } else {
        progress = error.empty() ? strf("Connecting… {} s", s) : strf("Connecting… {} s (last error: {})", s, ellipsize(error));
      }
      break;
    case PendingActionKind::Disconnect:
      if (state == "stopped") outcome = success;
      else if (elapsed > std::chrono::seconds(20)) {
        outcome = failure;
        failure_text = "the service is still disconnecting in the background";
      } else progress = "Disconnecting…";
      break;
    case PendingActionKind::StartService:
      if (status.ok) outcome = success;
      else if (elapsed > std::chrono::seconds(30)) {
        outcome = failure;
        failure_text = "the service did not start (see the system log)";
      } else progress = "Starting service…";
      break;
  }
  if (outcome == success) {
    finish_pending_action(g, std::nullopt);
  } else if (outcome == failure) {
    if (send_stop) send_request(g, req::abandon_stop, "stop");
    auto message = finish_pending_action(g, failure_text);
    restore_connect_item(g);
    show_error(g, message);
  } else if (g.pending->origin != PendingActionOrigin::Menu && g.windows) {
    if (ActionWindow* w = g.windows->action_window(g.pending->origin)) w->set_status(progress, false);
  }
}

std::optional<std::string> finish_pending_action(GuiState& g, std::optional<std::string> error) {
  if (!g.pending) return std::nullopt;
  const PendingAction p = *g.pending;
  g.pending.reset();
  if (error) error = missing_settings_in_tray_words(*error);
  const std::optional<std::string> note = take_save_note(g);
  bool told = false;  // in the window itself
  if (p.origin != PendingActionOrigin::Menu && g.windows) {
    if (ActionWindow* w = g.windows->action_window(p.origin)) {
      if (!error) {
        w->enable_buttons();
        w->set_status("", false);
        w->hide();
        told = true;
      } else if (w->shown()) {
        w->enable_buttons();
        w->set_status(*error, true);
        told = true;
      }
    }
  }
  // The window goes first: the box must not stand over a form that still reads "Connecting…".
  if (!error && note && p.origin == PendingActionOrigin::Settings && g.shell)
    g.shell->message_box(strf("Saved. {}", *note), MessageKind::Info);
  if (!error || told) return std::nullopt;
  switch (p.kind) {
    case PendingActionKind::Connect: return strf("Could not connect: {}", *error);
    case PendingActionKind::Disconnect: return strf("Disconnect: {}", *error);
    case PendingActionKind::StartService: return strf("Service: {}", *error);
    case PendingActionKind::Save: return strf("Could not save the settings: {}", *error);
  }
  return std::nullopt;
}

void close_dialog(GuiState& g, PendingActionOrigin origin) {
  if (g.windows) {
    if (ActionWindow* w = g.windows->action_window(origin)) {
      w->enable_buttons();
      w->set_status("", false);
      w->hide();
    }
  }
  if (g.pending && g.pending->origin == origin) {
    if (g.pending->kind == PendingActionKind::Connect) send_request(g, req::abandon_stop, "stop");
    g.pending.reset();
    (void)take_save_note(g);
  }
}

void sync_connect_item(GuiState& g) {
  const std::optional<PendingActionKind> k =
      g.pending ? std::optional<PendingActionKind>(g.pending->kind) : std::nullopt;
  if (k == g.connect_item_kind) return;
  MenuModel& m = g.menu.model;
  if (k) {
    g.connect_item_kind = k;
    m.set_text(g.menu.connect_item, connect_progress_text(*k));
    m.set_enabled(g.menu.connect_item, false);
    m.set_enabled(g.menu.join_item, false);
  } else {
    restore_connect_item(g);
  }
}

std::string mumble_user_name(std::string_view device_name) {
  std::string_view base = device_name.empty() ? std::string_view("player") : device_name;
  base = trim_unicode(base);
  std::string replaced;
  std::size_t at = 0;
  while (at < base.size()) {
    const std::size_t from = at;
    auto c = utf8_next(base, at);
    if (c && (is_unicode_alnum(*c) || *c == '-' || *c == '_' || *c == '.')) replaced.append(base.substr(from, at - from));
    else replaced.push_back('-');
  }
  std::string_view t = replaced;
  while (!t.empty() && t.front() == '-') t.remove_prefix(1);
  while (!t.empty() && t.back() == '-') t.remove_suffix(1);
  if (t.empty()) t = "player";
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : t) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string mumble_address(std::string_view device_name, std::string_view ip, std::string_view port) {
  return strf("mumble://{}@{}:{}/?version=1.2.0", mumble_user_name(device_name), ip, port);
}

void open_voice_chat(GuiState& g, const VoiceEntry& entry) {
  if (!g.shell) return;
  std::optional<std::string> path = g.mumble_path ? g.mumble_path : g.shell->find_mumble();
  if (!path) {
    set_status_line(g, "Mumble is not installed (Voice chat ▸ Install Mumble…)");
    return;
  }
  if (auto err = g.shell->start_mumble(*path, mumble_address(g.last_status.name, entry.address, entry.port))) {
    set_status_line(g, strf("Could not start Mumble: {}", *err));
    return;
  }
  set_status_line(g, "Opening the voice chat in Mumble…");
}

}  // namespace tovmira
