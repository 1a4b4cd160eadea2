/*
 * Finds the data folder, keeps the device id in it and cleans device names. Each lookup reads the
 * environment and checks the folder anew; usable_data_dir returns a refusal as an error, while
 * data_dir hands back the path regardless. The id loader takes the strict route, so with a refused
 * folder it touches no file and makes a new random id on each call.
 */
#include "foundations/datadir.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include "foundations/encoding.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "foundations/unicode_alnum.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

namespace tovmira {

namespace {
std::filesystem::path chosen_data_dir() {
  if (auto dir = get_env("TOVMIRA_DIR")) return path_from_utf8(*dir);
  return default_data_dir();
}

// data_dir runs before every file operation: say each refusal once, not every time.
void log_refusal_once(const std::string& why) {
  static std::mutex mu;
  static std::set<std::string> said;
  {
    std::lock_guard lock(mu);
    if (!said.insert(why).second) return;
  }
  // The lock has ended by now, so slow logging holds up no other caller.
  log_line(strf("{}; not using it", why));
}
}  // namespace

std::expected<std::filesystem::path, std::string> usable_data_dir() {
  std::filesystem::path dir = chosen_data_dir();
  if (auto ok = ensure_data_dir(dir); !ok) {
    log_refusal_once(ok.error());
    return std::unexpected(ok.error());
  }
  return dir;
}

std::filesystem::path data_dir() {
  std::filesystem::path dir = chosen_data_dir();
  if (auto ok = ensure_data_dir(dir); !ok) log_refusal_once(ok.error());
  return dir;
}

std::filesystem::path data_file(std::string_view name) { return data_dir() / path_from_utf8(name); }

DeviceId load_device_id() {
  auto dir = usable_data_dir();
  if (dir) {
    if (auto text = read_file(*dir / "node.id")) {
      auto bytes = hex_decode(trim_unicode(*text));
      // Any other length falls through to a new id, which replaces the file.
      if (bytes && bytes->size() == 8) {
        DeviceId id;
        std::copy(bytes->begin(), bytes->end(), id.begin());
        return id;
      }
    }
  }
  DeviceId id;
  random_bytes(id);
  // A failed write is ignored: the id still serves this caller, but the next call makes another.
  if (dir) (void)write_file_private(*dir / "node.id", hex_encode(id));
  return id;
}

uint64_t load_node_id() {
  DeviceId id = load_device_id();
  uint64_t v = 0;
  for (std::size_t i = 0; i < id.size(); ++i) v |= uint64_t{id[i]} << (8 * i);
  return v;
}

uint64_t unix_time_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::string clean_device_name(std::string_view name) {
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    // utf8_next alone advances `at`, past invalid bytes too.
    auto c = utf8_next(name, at);
    if (!c) continue;
    if (is_unicode_space(*c)) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else if (*c == '-' || *c == '_' || *c == '.' || is_unicode_alnum(*c)) {
      append_utf8(out, *c);
    }
  }
  std::string_view trimmed = trim_unicode(out);
  std::size_t at = 0;
  for (std::size_t n = 0; n < DEVICE_NAME_MAX && at < trimmed.size(); ++n) utf8_next(trimmed, at);
  // Trims again because the cut may fall just after a space.
  return std::string(trim_unicode(trimmed.substr(0, at)));
}

}  // namespace tovmira
