// The notification-area icon and the clipboard (Linux: an XEmbed system-tray icon, a small
// FLTK window docked into the tray host, and the X CLIPBOARD selection).
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "menu_model.hpp"

namespace tovmira {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // A 64 x 64 RGBA picture; the host scales it.
  virtual void set_image(const std::vector<uint8_t>& rgba64) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  // The menu a click pops up, built anew from the model each time. A picked check item has
  // its tick flipped in the model before its event is queued.
  virtual void set_menu(MenuModel* model) = 0;
  // Items picked since the last call, in order.
  virtual std::vector<MenuId> take_events() = 0;
  // Publishes the menu on the icon window (property TOVMIRA_MENU) when it changed, for tests.
  virtual void publish_menu() = 0;
};

// Docks a new icon, waiting up to `wait` for a tray host to appear; none when none came.
// Windows: no wait; the icon follows the shell when it comes (none only when no window could
// be made).
std::unique_ptr<TrayIcon> create_tray_icon(const std::vector<uint8_t>& rgba64, const std::string& tooltip,
                                           std::chrono::milliseconds wait);

// Puts the text on the clipboard; true when this program then owns it.
bool copy_to_clipboard(const std::string& text);

}  // namespace tovmira
