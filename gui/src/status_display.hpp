// Turning a status reply into what the user sees: the status line, menu texts and enables,
// the Devices and Voice chat submenus, the icon and its tooltip.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui_state.hpp"

namespace tovmira {

struct StatusView {
  bool ok = false;      // the request succeeded
  std::string state;    // empty when absent or failed
  std::string error;    // the reply's error, or the request's error text when it failed
};

// Updates last_status, the menu and the icon from one reply of request code 0.
StatusView handle_status_reply(GuiState& g, const TrayReply& reply);
void refresh_voice_menu(GuiState& g, std::string_view peers);
void prune_device_entries(GuiState& g, const std::vector<std::string>& seen);

// The Connect item's text while an action of that kind is pending, and when none is.
std::string connect_progress_text(PendingActionKind kind);
std::string connect_item_text(const LastStatus& last);

// At most 60 scalar values: longer texts keep 57 and get "…".
std::string ellipsize(std::string_view text);
// Names over 18 scalar values become the first 9, "…" and the last 8.
std::string short_id(std::string_view name);
std::string platform_badge(std::string_view os_arch);
// "<1 ms", "7 ms", "25 ms"… from the peers line's rtt column; "…" while connecting.
std::string latency_text(std::string_view rtt, std::string_view path);
// A dotted IPv4 address (four decimal parts 0 to 255).
bool is_dotted_ipv4(std::string_view text);
// A decimal port 1 to 65535, digits only.
bool is_voice_port(std::string_view text);

}  // namespace tovmira
