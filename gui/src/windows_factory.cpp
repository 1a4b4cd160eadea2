// The windows the tray shows. Until they are built the menu's window items do nothing.
#include "gui_state.hpp"

namespace tovmira {

std::unique_ptr<TrayWindows> make_tray_windows() { return std::make_unique<TrayWindows>(); }

}  // namespace tovmira
