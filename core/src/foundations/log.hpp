// The one way to log: standard error, the daemon's rotating tovmira.log, and the history.
#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

inline constexpr std::size_t LOG_ROTATE_BYTES = 2097152;
inline constexpr std::size_t LOG_HISTORY_LINES = 1000;

// Never fails, never blocks beyond the two locks and the writes.
void log_line(std::string_view message);
// Opens (rotating first when over 2 MiB) the process log file; false when it cannot be opened.
bool open_log_file(const std::filesystem::path& path);
void close_log_file();
// The last n lines (all when fewer), oldest first.
std::vector<std::string> log_history(std::size_t n = LOG_HISTORY_LINES);
// Formats "YYYY-MM-DD HH:MM:SS message" in local time.
std::string format_log_line(std::string_view message);

}  // namespace tovmira
