// The tray's windows behind the menu: each built on first use and kept.
#include "app_windows.hpp"

namespace tovmira {

AppWindows::AppWindows() = default;
AppWindows::~AppWindows() = default;

std::unique_ptr<TrayWindows> make_tray_windows() { return std::make_unique<AppWindows>(); }

void AppWindows::show_invite(GuiState& g) {
  if (!invite) invite = build_invite_window(g);
  show_invite_window(g, *invite);
}

void AppWindows::show_join(GuiState& g) {
  if (!join) join = build_join_window(g);
  show_join_window(*join);
}

void AppWindows::show_logs(GuiState& g) {
  if (!logs) logs = build_logs_window(g);
  show_logs_window(g, *logs);
}

void AppWindows::show_about(GuiState& g) {
  if (!about) about = build_about_window(g);
  show_about_window(*about);
}

void AppWindows::settings_reply(GuiState& g, const TrayReply& reply) {
  if (!reply.result) {
    if (g.shell) g.shell->message_box("Cannot read settings: " + reply.result.error(), MessageKind::Error);
    return;
  }
  if (!settings) settings = build_settings_window(g, *this);
  fill_settings_window(*settings, *reply.result);
}

void AppWindows::handle_reply(GuiState& g, const TrayReply& reply) {
  switch (reply.code) {
    case req::getcfg: settings_reply(g, reply); return;
    case req::gensecret:
      if (settings) settings_secret_reply(*settings, reply.result);
      return;
    case req::logs:
      if (logs) logs_reply(*logs, reply.result);
      return;
    case req::invite:
    case req::pair_create:
    case req::pair_status:
    case req::pair_cancel: invite_reply(g, invite.get(), reply); return;
    default: return;
  }
}

ActionWindow* AppWindows::action_window(PendingActionOrigin origin) {
  if (origin == PendingActionOrigin::Settings && settings) return &settings_action(*settings);
  if (origin == PendingActionOrigin::Join && join) return &join_action(*join);
  return nullptr;
}

std::optional<std::string> AppWindows::take_save_note() {
  auto note = std::move(save_note);
  save_note.reset();
  return note;
}

bool AppWindows::pair_polling_shown() const { return invite && invite_polling_shown(*invite); }
bool AppWindows::logs_shown() const { return logs && logs_window_shown(*logs); }

}  // namespace tovmira
