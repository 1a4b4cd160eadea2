// The Windows command-line form of an argument list (the rules CommandLineToArgvW undoes).
// Pure text; used by the Windows process runner and tested on every system.
#pragma once
#include <span>
#include <string>

namespace tovmira {

// Each argument quoted only when empty or holding a blank, tab, newline or '"'; backslashes
// are doubled only before a '"' or the closing quote.
std::string quote_windows_arg(const std::string& arg);
std::string windows_command_line(std::span<const std::string> argv);

}  // namespace tovmira
