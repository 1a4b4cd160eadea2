#include "foundations/config.hpp"

#include <algorithm>
#include <mutex>

#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/log.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/secret_store.hpp"

namespace tovmira {

namespace {
constexpr std::string_view ENC_PREFIX = "enc:";

std::optional<std::string> line_break_error(std::string_view key, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos)
    return strf("value of '{}' must not contain line breaks", key);
  return std::nullopt;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> unprotect_value(std::string_view encoded) {
  auto blob = base64_decode(encoded).value_or(std::vector<uint8_t>{});
  auto plain = unprotect_secret(blob);
  if (!plain) return std::nullopt;
  std::string text(plain->begin(), plain->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}
}  // namespace

std::string_view reduce_key(std::string_view key) {
  auto dot = key.rfind('.');
  return dot == std::string_view::npos ? key : key.substr(dot + 1);
}

bool is_secret_key(std::string_view key) {
  return std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end();
}

std::optional<std::size_t> first_invalid_utf8_line(std::string_view text) {
  std::size_t line = 1, at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (!utf8_next(text, at)) return line;
    if (c == '\n') ++line;
  }
  return std::nullopt;
}

namespace {

// config.ini as stored, or why it cannot be used. A missing file is an empty text.
std::expected<std::string, std::string> read_config_text() {
  auto dir = usable_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto text = read_file(*dir / "config.ini");
  if (!text) {
    if (text.error().kind == FileErrorKind::not_found) return std::string();
    return std::unexpected(strf("cannot read {}", text.error().text));
  }
  if (auto line = first_invalid_utf8_line(*text))
    return std::unexpected(strf("config.ini is not valid UTF-8 (line {}); fix or remove it", *line));
  return std::move(*text);
}

}  // namespace

bool is_config_key(std::string_view key) {
  return std::find(CONFIG_KEYS.begin(), CONFIG_KEYS.end(), key) != CONFIG_KEYS.end();
}

std::string config_keys_text() {
  std::string keys;
  for (auto key : CONFIG_KEYS) keys += (keys.empty() ? "" : ", ") + std::string(key);
  return keys;
}

Config load_config() {
  Config cfg;
  auto text = read_config_text();
  {
    // Said once while it lasts: the daemon loads the settings for every status poll.
    static std::mutex said_mutex;
    static std::string said;
    std::lock_guard lock(said_mutex);
    const std::string now = text ? std::string() : text.error();
    if (!now.empty() && now != said) log_line(strf("config: {}; using the defaults", now));
    said = now;
  }
  if (!text) return cfg;
  for (auto& [full_key, value] : parse_ini(*text)) {
    std::string key(reduce_key(full_key));
    auto clear = unwrap_protected_value(key, value);
    if (!clear) log_line(strf("config: cannot decrypt '{}' (moved from another machine?)", key));
    // Present but empty: the default must not show through a secret that was set.
    cfg.insert_or_assign(std::move(key), clear.value_or(std::string()));
  }
  return cfg;
}

std::optional<std::string> config_read_error() {
  auto text = read_config_text();
  if (text) return std::nullopt;
  return text.error();
}

std::expected<StoredConfig, std::string> load_config_for_change() {
  auto text = read_config_text();
  if (!text) return std::unexpected(text.error());
  StoredConfig out;
  for (auto& [full_key, value] : parse_ini(*text)) {
    std::string key(reduce_key(full_key));
    auto clear = unwrap_protected_value(key, value);
    if (clear) {
      out.sealed.erase(key);
      out.cfg.insert_or_assign(std::move(key), std::move(*clear));
    } else {
      out.sealed.insert_or_assign(key, value);
      out.cfg.insert_or_assign(std::move(key), value);
    }
  }
  return out;
}

Config settings_as_stored() {
  auto stored = load_config_for_change();
  return stored ? std::move(stored->cfg) : load_config();
}

std::expected<std::string, std::string> unwrap_protected_value(std::string_view key, std::string_view value) {
  // Only the secrets are ever protected: "enc:" in any other value is the value itself.
  if (!is_secret_key(key) || !value.starts_with(ENC_PREFIX)) return std::string(value);
  auto plain = unprotect_value(value.substr(ENC_PREFIX.size()));
  if (!plain) return std::unexpected(strf("cannot decrypt '{}' (saved on another machine?)", key));
  return *plain;
}

std::expected<std::string, std::string> config_file_text(const Config& cfg, const SealedValues& sealed) {
  std::string out = strf("; {} {} settings\n[network]\n", app_name(), app_version());
  for (auto key : CONFIG_KEYS) {
    std::string value = config_get(cfg, key);
    if (key == "name") {
      out += strf("; device name shown to the others: up to {} characters, letters, digits, space, - _ . "
                  "(empty = host name)\n",
                  DEVICE_NAME_MAX);
      value = clean_device_name(value);
    }
    if (auto err = line_break_error(key, value)) return std::unexpected(*err);
    auto kept = sealed.find(std::string(key));
    if (kept != sealed.end() && kept->second == value) {
      // Still the stored text of a secret this machine cannot open: written back unchanged.
    } else if (is_secret_key(key) && !value.empty()) {
      auto blob = protect_secret(as_bytes(value), app_name());
      // Never written in clear, and never as a bare "enc:" that would lose the secret.
      if (!blob) return std::unexpected(strf("cannot protect '{}': {}", key, blob.error()));
      value = std::string(ENC_PREFIX) + base64_encode(*blob, false);
    }
    out += strf("{}={}\n", key, value);
  }
  return out;
}

std::expected<void, std::string> save_config(const Config& cfg, const SealedValues& sealed) {
  auto dir = usable_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto text = config_file_text(cfg, sealed);
  if (!text) return std::unexpected(text.error());
  auto written = write_file_replace(*dir / "config.tmp", *dir / "config.ini", *text);
  if (!written) return std::unexpected(written.error().text);
  return {};
}

std::optional<std::string> save_config_error_text(const Config& cfg) {
  auto r = save_config(cfg);
  if (r) return std::nullopt;
  return r.error();
}

std::string config_get(const Config& cfg, std::string_view key) {
  auto it = cfg.find(std::string(key));
  if (it != cfg.end()) return it->second;
  return std::string(identity_get(strf("defaults.{}", key)));
}

std::expected<void, std::string> config_set(Config& cfg, std::string_view key, std::string_view value) {
  value = trim_unicode(value);
  if (auto err = line_break_error(key, value)) return std::unexpected(*err);
  cfg.insert_or_assign(std::string(key), std::string(value));
  return {};
}

bool parse_bool(std::string_view text) {
  std::string t = to_lower_ascii(trim_unicode(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool config_get_bool(const Config& cfg, std::string_view key) { return parse_bool(config_get(cfg, key)); }

std::expected<void, std::string> merge_config_text(Config& cfg, std::string_view text,
                                                   std::span<const std::string_view> allowed) {
  Config merged = cfg;
  for (const auto& [full_key, value] : parse_ini(text)) {
    std::string_view key = reduce_key(full_key);
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) continue;
    if (auto r = config_set(merged, key, value); !r) return r;
  }
  cfg = std::move(merged);
  return {};
}

std::string export_config_text(const Config& cfg) {
  std::string out;
  for (auto key : CONFIG_KEYS) out += strf("{}={}\n", key, config_get(cfg, key));
  return out;
}

std::expected<SettingsLock, std::string> lock_settings(std::chrono::milliseconds wait) {
  // Threads of one process wait here first; the file lock alone would also keep them apart,
  // but the mutex spares them the polling and works where the lock file cannot be made.
  static std::timed_mutex in_process;
  struct Held {
    std::unique_lock<std::timed_mutex> mutex;
    std::optional<FileLock> file;
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto held = std::make_shared<Held>();
  held->mutex = std::unique_lock<std::timed_mutex>(in_process, std::defer_lock);
  if (!held->mutex.try_lock_until(deadline)) return std::unexpected(std::string(SETTINGS_BUSY_TEXT));
  auto dir = usable_data_dir();
  if (!dir) return std::unexpected(dir.error());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto file = FileLock::acquire(*dir / "config.lock", std::max(left, std::chrono::milliseconds(0)));
  if (!file) {
    if (file.error().kind == FileLockError::busy) return std::unexpected(std::string(SETTINGS_BUSY_TEXT));
    return std::unexpected(file.error().text);
  }
  held->file.emplace(std::move(*file));
  return SettingsLock{std::move(held)};
}

std::expected<void, std::string> update_config(const std::function<std::expected<void, std::string>(Config&)>& change) {
  auto lock = lock_settings();
  if (!lock) return std::unexpected(lock.error());
  // A change is never saved over settings that could not be read: that would write defaults.
  auto stored = load_config_for_change();
  if (!stored) return std::unexpected(stored.error());
  Config cfg = stored->cfg;
  if (auto r = change(cfg); !r) return r;
  if (auto err = check_changed_settings(stored->cfg, cfg)) return std::unexpected(*err);
  for (const auto& [key, value] : stored->sealed)
    if (config_get(cfg, key) == value)
      log_line(strf("config: '{}' does not decrypt on this machine (saved on another?); kept as stored, set it again "
                    "to replace it",
                    key));
  return save_config(cfg, stored->sealed);
}

std::string device_name(const Config& cfg) {
  std::string name = clean_device_name(config_get(cfg, "name"));
  if (!name.empty()) return name;
  std::string_view os = os_arch_word().substr(0, os_arch_word().find('/'));
  name = clean_device_name(computer_name().value_or(std::string(os)));
  if (!name.empty()) return name;
  return "device";
}

}  // namespace tovmira
