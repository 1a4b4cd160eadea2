#include "foundations/log.hpp"

#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace tovmira {

namespace {
struct LogFile {
  std::filesystem::path path;
  AppendFile file;
  uint64_t count;
};

// Taken one after the other, never nested: a slow file write does not hold up history readers.
std::mutex g_file_mu;
std::optional<LogFile> g_file;
std::mutex g_history_mu;
std::deque<std::string> g_history;

std::optional<LogFile> open_rotated(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > LOG_ROTATE_BYTES) {
    std::filesystem::path old = path;
    old.replace_extension("log.old");
    std::filesystem::remove(old, ec);
    std::filesystem::rename(path, old, ec);
  }
  auto file = AppendFile::open(path);
  if (!file) return std::nullopt;
  uint64_t count = file->size_at_open();
  return LogFile{path, std::move(*file), count};
}

void two_digits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

std::string format_log_line(std::string_view message) {
  const LocalTime t = local_time_now();
  std::string line;
  line.reserve(20 + message.size());
  two_digits(line, t.year / 100);
  two_digits(line, t.year % 100);
  line.push_back('-');
  two_digits(line, t.month);
  line.push_back('-');
  two_digits(line, t.day);
  line.push_back(' ');
  two_digits(line, t.hour);
  line.push_back(':');
  two_digits(line, t.minute);
  line.push_back(':');
  two_digits(line, t.second);
  line.push_back(' ');
  line.append(message);
  return line;
}

void log_line(std::string_view message) {
  std::string line = format_log_line(message);
  line.push_back('\n');
  // One write, so lines of different threads do not interleave; no stderr is no error.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  {
    std::lock_guard lock(g_file_mu);
    if (g_file) {
      bool rotate;
      if (g_file->file.append(line)) {
        g_file->count += line.size();
        rotate = g_file->count > LOG_ROTATE_BYTES;
      } else {
        rotate = g_file->count > LOG_ROTATE_BYTES;
      }
      if (rotate) {
        std::filesystem::path path = g_file->path;
        g_file.reset();
        g_file = open_rotated(path);
      }
    }
  }
  line.pop_back();
  {
    std::lock_guard lock(g_history_mu);
    while (g_history.size() >= LOG_HISTORY_LINES) g_history.pop_front();
    g_history.push_back(std::move(line));
  }
}

bool open_log_file(const std::filesystem::path& path) {
  auto file = open_rotated(path);
  std::lock_guard lock(g_file_mu);
  g_file = std::move(file);
  return g_file.has_value();
}

void close_log_file() {
  std::lock_guard lock(g_file_mu);
  g_file.reset();
}

std::vector<std::string> log_history(std::size_t n) {
  std::lock_guard lock(g_history_mu);
  std::size_t take = n < g_history.size() ? n : g_history.size();
  return std::vector<std::string>(g_history.end() - static_cast<std::ptrdiff_t>(take), g_history.end());
}

}  // namespace tovmira
