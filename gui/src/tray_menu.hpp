// The tray menu: building it, its actions, and the replies of the workers, with the one
// pending user action followed until the daemon's status shows how it ended.
#pragma once
#include <optional>
#include <string>

#include "gui_state.hpp"
#include "status_display.hpp"

namespace tovmira {

// The root menu with its items; the Start at boot tick as `autostart_ticked`.
TrayMenu build_tray_menu(bool autostart_ticked);

// Starts a pending action (none may be pending) and queues its request; false when one is
// pending already. The windows use it for Save, Save && Connect and Join.
bool start_pending_action(GuiState& g, PendingActionOrigin origin, PendingActionKind kind, uint8_t code,
                          std::string_view word, std::string arg = {});

void handle_menu_event(GuiState& g, MenuId id);
// One turn of the tray's loop after the toolkit's wait: the polls that are due, the menu's
// picks, the workers' replies. A message box runs turns too (`box_open`), where picks are
// dropped rather than kept for later.
void tray_loop_turn(GuiState& g, const std::vector<MenuId>& picks, const ReplyQueue& replies, bool box_open);
void handle_reply(GuiState& g, const TrayReply& reply);
void follow_up_pending(GuiState& g, const StatusView& status);
std::optional<std::string> finish_pending_action(GuiState& g, std::optional<std::string> error);
void close_dialog(GuiState& g, PendingActionOrigin origin);
void sync_connect_item(GuiState& g);

// The data folder reply is opened only when it is an absolute path of an existing folder with
// no control characters; the checked path, or none (with a line on standard error).
std::optional<std::string> checked_data_folder(const std::string& reply);

// The user part of a mumble:// address made from the device name.
std::string mumble_user_name(std::string_view device_name);
std::string mumble_address(std::string_view device_name, std::string_view ip, std::string_view port);
void open_voice_chat(GuiState& g, const VoiceEntry& entry);

inline constexpr const char* MUMBLE_DOWNLOAD_URL = "https://www.mumble.info/downloads/";

}  // namespace tovmira
