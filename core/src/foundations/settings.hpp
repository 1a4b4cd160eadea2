// The settings as typed values: the one place where a setting's text is read as a number, an
// address, a flag or "off". Network start, the settings commands, invite codes and the tray's
// settings form all check settings through here.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundations/config.hpp"
#include "foundations/net.hpp"

namespace tovmira {

struct Subnet {
  Ipv4 network;
  uint8_t prefix = 0;
};

struct Settings {
  std::string secret;
  std::string mqtt;  // host or host:port, as configured
  std::string mqtt_user;
  std::string mqtt_pass;
  bool mqtt_tls = true;
  bool mqtt_verify = true;
  std::string topic;
  std::string stun;  // empty when unset or "off"
  std::string stun_user;
  std::string stun_pass;
  std::string turn;  // as configured; engine/network reads its off words
  uint16_t port = 0;        // 0: the system chooses
  uint32_t mtu = 1400;      // 576..9000
  std::optional<Subnet> subnet;  // none when it does not parse; always set by read_settings
  std::optional<Ipv4> ip;   // fixed address, when `ip` parses
  std::string name;         // as stored, not cleaned
  std::string iface;
  bool games_broadcast = true;
  bool autoconnect = false;
  bool port_mapping = false;
  std::string nat_check;    // as configured; the NAT check reads its list and "off"
  std::string pair_mqtt;
  std::string pair_mqtt_user;
  std::string pair_mqtt_pass;
  bool pair_mqtt_tls = true;
  std::string pair_topic;
  bool voice = true;        // false when "off" in any letter case
  uint16_t voice_port = 64738;
};

// The effective settings (defaults included), each read as its type; never fails.
Settings settings_of(const Config& cfg);
// settings_of, or the text network start refuses the settings with: missing_settings_text,
// the subnet's refusal (a stored subnet with host bits set is taken as its network), or the
// topic's. Each stored value it does not take as written is logged once with what it uses
// instead; a fixed `ip` that is refused gives way to the derived address.
std::expected<Settings, std::string> read_settings(const Config& cfg);
// "missing setting secret: …" with what to run next; the keys in CONFIG_KEYS order.
std::string missing_settings_text(const std::vector<std::string>& keys);
// A start error that no retry can cure (a missing or invalid setting).
bool is_settings_refusal(std::string_view error);
// What read_settings logs for the stored values it replaces.
std::vector<std::string> replaced_settings(const Config& cfg, const Settings& s);

// One value checked on its own, as `set` judges it: "invalid {key} '{value}': why (example
// key=value)", or none. Every value must be valid UTF-8; the numbers, flags, host:port forms,
// the topics, `iface` (adapter_name_error), the subnet (its network address, a private range)
// and `ip` (private ranges only) have their forms. `secret`, `topic` and `pair_topic` are
// required; empty text passes for the other texts, `iface`, `ip` and the servers. Keys
// without a form (and unknown keys) pass.
std::optional<std::string> check_setting(std::string_view key, std::string_view value);
// The same, and `ip` also against the subnet of `with` (inside it, not its network or
// broadcast address).
std::optional<std::string> check_setting(std::string_view key, std::string_view value, const Config& with);
// The first refusal among the values that differ between the two (a changed subnet also
// checks the `ip` it keeps); values left as they were are not judged again.
std::optional<std::string> check_changed_settings(const Config& before, const Config& after);
// What a user is told about a value that is saved other than typed (the cleaned name).
std::optional<std::string> setting_note(std::string_view key, std::string_view value);

// The topic's refusal text ("invalid topic '…': … (example topic=…)"), or none: letters and
// digits of any script, - _ . and /, no empty level (a leading or trailing '/' is dropped).
std::optional<std::string> topic_error(std::string_view topic);

// The readers behind the record, for tests and the few callers that hold a bare text.
std::optional<Subnet> parse_subnet(std::string_view text);  // "10.77.0.0/16", prefix 8..30
uint32_t parse_mtu(std::string_view text);                   // 576..9000, 1400 when no number
uint16_t parse_udp_port(std::string_view text);              // 0 when no number
// "off" in any case counts as no server, like an empty setting.
bool setting_is_off(std::string_view value);

}  // namespace tovmira
