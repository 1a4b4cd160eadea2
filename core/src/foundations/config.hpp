// Settings store: config.ini in the data folder, secrets protected at rest.
#pragma once
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovmira {

using Config = std::map<std::string, std::string>;

inline constexpr std::array<std::string_view, 28> CONFIG_KEYS = {
    "secret",       "mqtt",           "mqtt_user",      "mqtt_pass",     "mqtt_tls",  "mqtt_verify",
    "topic",        "stun",           "stun_user",      "stun_pass",     "turn",      "port",
    "mtu",          "subnet",         "ip",             "name",          "iface",     "games_broadcast",
    "autoconnect",  "port_mapping",   "nat_check",      "pair_mqtt",     "pair_mqtt_user",
    "pair_mqtt_pass", "pair_mqtt_tls", "pair_topic",    "voice",         "voice_port"};
inline constexpr std::array<std::string_view, 4> SECRET_KEYS = {"secret", "mqtt_pass", "stun_pass",
                                                                "pair_mqtt_pass"};

bool is_secret_key(std::string_view key);
bool is_config_key(std::string_view key);
// The 28 keys in table order, joined by ", ".
std::string config_keys_text();
// A parse_ini key without its section: the part after the last '.'.
std::string_view reduce_key(std::string_view key);

// Never fails: a missing file gives an empty Config; an unreadable or non-UTF-8 one too, with
// one log line saying why. A secret that does not decrypt reads as empty (logged).
Config load_config();
// Why config.ini is there but cannot be read (no access, not UTF-8), or none: what
// load_config would log before it gives the defaults.
std::optional<std::string> config_read_error();

// Secrets this machine cannot open, by key: their stored "enc:" text.
using SealedValues = std::map<std::string, std::string>;
struct StoredConfig {
  Config cfg;           // a sealed secret holds its stored "enc:" text
  SealedValues sealed;
};
// What a change starts from: fails ("config.ini is not valid UTF-8 (line 4); fix or remove
// it", or the read error) unless the file is missing or reads whole as UTF-8.
std::expected<StoredConfig, std::string> load_config_for_change();
// The settings to hand out for a form or an export: a secret this machine cannot open holds its
// stored text, so that the same text given back keeps it; load_config's when config.ini cannot
// be read.
Config settings_as_stored();
// 1-based line of the first byte that is not valid UTF-8, or none.
std::optional<std::size_t> first_invalid_utf8_line(std::string_view text);

// Writes config.tmp then renames it over config.ini. On any error (including a secret that
// cannot be protected) the old config.ini is left untouched and the error text returned. A
// secret whose value is still its text in `sealed` is written back as it was stored.
std::expected<void, std::string> save_config(const Config& cfg, const SealedValues& sealed = {});
// save_config with the error as display text; none on success.
std::optional<std::string> save_config_error_text(const Config& cfg);
// The text save_config writes (secrets sealed); exposed for tests.
std::expected<std::string, std::string> config_file_text(const Config& cfg, const SealedValues& sealed = {});

// A secret's value as config.ini holds it ("enc:…") in clear; any other value as it is. The
// error names the key whose value does not decrypt on this machine.
std::expected<std::string, std::string> unwrap_protected_value(std::string_view key, std::string_view value);

// Stored value when present (even empty), else the identity default, else empty.
std::string config_get(const Config& cfg, std::string_view key);
// Stores the trimmed value. Refuses a value holding CR or LF (it would add lines to config.ini).
std::expected<void, std::string> config_set(Config& cfg, std::string_view key, std::string_view value);
bool parse_bool(std::string_view text);
bool config_get_bool(const Config& cfg, std::string_view key);
// Applies an INI text under the allowed keys (after reducing "a.b.key" to "key"); other keys
// are ignored. All or nothing: on the first refused value its error is returned and cfg is
// left as it was.
std::expected<void, std::string> merge_config_text(Config& cfg, std::string_view text,
                                                   std::span<const std::string_view> allowed);
// key=value LF for each of the 28 keys, effective values, secrets in clear, name as stored.
std::string export_config_text(const Config& cfg);

// Held by every writer of config.ini from its load to its save, so that no change is lost to
// another writer's older copy: an in-process mutex, then `config.lock` in the data folder.
struct SettingsLock {
  std::shared_ptr<void> held;  // released on destruction
};
inline constexpr auto SETTINGS_LOCK_WAIT = std::chrono::seconds(10);
inline constexpr std::string_view SETTINGS_BUSY_TEXT = "settings are being changed by another program";
// Waits up to `wait`, then fails with SETTINGS_BUSY_TEXT (or the lock file's own error).
// Not re-entrant: a thread that holds it must not ask again.
std::expected<SettingsLock, std::string> lock_settings(std::chrono::milliseconds wait = SETTINGS_LOCK_WAIT);
// Under the lock: load (refused when config.ini cannot be read), let `change` alter the
// settings, check the values it changed (check_changed_settings), save. A failing change or a
// refused value saves nothing; a sealed secret left alone is kept as stored, with a log line.
std::expected<void, std::string> update_config(const std::function<std::expected<void, std::string>(Config&)>& change);

// The name this device shows: the cleaned `name` setting, else the cleaned computer name,
// else "device".
std::string device_name(const Config& cfg);

}  // namespace tovmira
