#include "tray_args.hpp"

namespace tovmira {

TrayArgs parse_tray_args(const std::vector<std::string>& args) {
  TrayArgs out;
  if (!args.empty()) {
    if (args[0] == "--version" || args[0] == "-V") {
      out.version = true;
      return out;
    }
    if (args[0] == "--export-icons") {
      out.export_dir = args.size() > 1 ? args[1] : std::string("assets");
      return out;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--open") continue;
    // Only the first --open counts, with or without a usable word after it.
    if (i + 1 < args.size()) {
      const std::string& w = args[i + 1];
      if (w == "join") out.open = TrayWindow::join;
      else if (w == "logs") out.open = TrayWindow::logs;
      else if (w == "share") out.open = TrayWindow::share;
      else if (w == "about") out.open = TrayWindow::about;
      else if (w == "settings") out.open = TrayWindow::settings;
    }
    break;
  }
  return out;
}

}  // namespace tovmira
