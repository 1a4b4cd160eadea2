// The tray's windows (Network settings, Invite, Join, Logs, About) behind TrayWindows. Each is
// built on first use, then only hidden and shown. FLTK; UI thread only.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "gui_state.hpp"

namespace tovmira {

struct SettingsWindow;
struct InviteWindow;
struct JoinWindow;
struct LogsWindow;
struct AboutWindow;

// Each window file ends its own window.
struct WindowDeleter {
  void operator()(SettingsWindow* w) const;
  void operator()(InviteWindow* w) const;
  void operator()(JoinWindow* w) const;
  void operator()(LogsWindow* w) const;
  void operator()(AboutWindow* w) const;
};
template <class T>
using WindowPtr = std::unique_ptr<T, WindowDeleter>;

class AppWindows : public TrayWindows {
 public:
  AppWindows();
  ~AppWindows() override;
  void show_invite(GuiState& g) override;
  void show_join(GuiState& g) override;
  void show_logs(GuiState& g) override;
  void show_about(GuiState& g) override;
  void handle_reply(GuiState& g, const TrayReply& reply) override;
  ActionWindow* action_window(PendingActionOrigin origin) override;
  std::optional<std::string> take_save_note() override;
  bool pair_polling_shown() const override;
  bool logs_shown() const override;

  // Reply 5: builds the settings window when absent, fills it and shows it.
  void settings_reply(GuiState& g, const TrayReply& reply);

  WindowPtr<SettingsWindow> settings;
  WindowPtr<InviteWindow> invite;
  WindowPtr<JoinWindow> join;
  WindowPtr<LogsWindow> logs;
  WindowPtr<AboutWindow> about;
  std::optional<std::string> save_note;
};

// Per window (*_window.cpp).
WindowPtr<SettingsWindow> build_settings_window(GuiState& g, AppWindows& w);
void fill_settings_window(SettingsWindow& s, const std::string& reply);
void settings_secret_reply(SettingsWindow& s, const TrayResult& r);
ActionWindow& settings_action(SettingsWindow& s);

WindowPtr<InviteWindow> build_invite_window(GuiState& g);
void show_invite_window(GuiState& g, InviteWindow& w);
void invite_reply(GuiState& g, InviteWindow* w, const TrayReply& reply);
bool invite_polling_shown(const InviteWindow& w);

WindowPtr<JoinWindow> build_join_window(GuiState& g);
void show_join_window(JoinWindow& w);
ActionWindow& join_action(JoinWindow& w);

WindowPtr<LogsWindow> build_logs_window(GuiState& g);
void show_logs_window(GuiState& g, LogsWindow& w);
void logs_reply(LogsWindow& w, const TrayResult& r);
bool logs_window_shown(const LogsWindow& w);
WindowPtr<AboutWindow> build_about_window(GuiState& g);
void show_about_window(AboutWindow& w);

}  // namespace tovmira
