// The tray's command line: only --version/-V, --export-icons and --open are recognised.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace tovmira {

enum class TrayWindow { join, logs, share, about, settings };

struct TrayArgs {
  bool version = false;                    // first argument --version or -V
  std::optional<std::string> export_dir;   // first argument --export-icons [folder]
  std::optional<TrayWindow> open;          // the first --open and a known window word
};

// `args` are the arguments after the program name.
TrayArgs parse_tray_args(const std::vector<std::string>& args);

}  // namespace tovmira
