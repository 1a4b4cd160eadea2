// The Network settings form without the toolkit: its rows, the fill from a `getcfg` reply
// and the `setcfg` text collected from what the user typed.
#pragma once
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovmira {

enum class FieldKind { Text = 0, Secret = 1, Check = 2, Note = 3 };

struct SettingsFieldSpec {
  std::string_view key;
  std::string_view label;
  FieldKind kind;
};

inline constexpr std::array<SettingsFieldSpec, 24> SETTINGS_FIELDS = {{
    {"secret", "Secret", FieldKind::Secret},
    {"topic", "Topic (room)", FieldKind::Text},
    {"mqtt", "MQTT host:port", FieldKind::Text},
    {"mqtt_user", "MQTT user", FieldKind::Text},
    {"mqtt_pass", "MQTT password", FieldKind::Secret},
    {"mqtt_tls", "MQTT over TLS", FieldKind::Check},
    {"mqtt_verify", "Verify TLS certificate", FieldKind::Check},
    {"stun", "STUN host:port", FieldKind::Text},
    {"stun_user", "STUN/TURN user", FieldKind::Text},
    {"stun_pass", "STUN/TURN password", FieldKind::Secret},
    {"turn", "TURN host:port", FieldKind::Text},
    {"port", "Local UDP port", FieldKind::Text},
    {"port_mapping", "Open port on router (NAT-PMP/PCP)", FieldKind::Check},
    {"mtu", "MTU", FieldKind::Text},
    {"subnet", "Virtual subnet", FieldKind::Text},
    {"ip", "Fixed virtual IP", FieldKind::Text},
    {"name", "Device name", FieldKind::Text},
    {"", "Shown to others and in Mumble. Up to 24 letters, digits, spaces, - _ . (other symbols are dropped)",
     FieldKind::Note},
    {"games_broadcast", "Route LAN broadcast via VPN", FieldKind::Check},
    {"pair_mqtt", "Pairing server (short codes)", FieldKind::Text},
    {"pair_topic", "Pairing topic", FieldKind::Text},
    {"pair_mqtt_tls", "Pairing server over TLS", FieldKind::Check},
    {"pair_mqtt_user", "Pairing server user", FieldKind::Text},
    {"pair_mqtt_pass", "Pairing server password", FieldKind::Secret},
}};

// key=value lines split at LF, a CR at a line's end dropped, lines without '=' skipped, the
// key before the first '=', neither side trimmed, a later line winning.
std::map<std::string, std::string> parse_getcfg_reply(std::string_view reply);

// One row's value as the form holds it.
struct FormValue {
  const SettingsFieldSpec* spec = nullptr;
  std::string text;     // text and secret rows
  bool ticked = false;  // check rows
};
// The form's values filled from a reply: every row except the note, in table order; a check
// row is ticked by "1", "on", "yes" or "true" in any case.
std::vector<FormValue> settings_values_from(const std::map<std::string, std::string>& reply);

struct CollectedSettings {
  std::string text;                      // the `setcfg` text, one line per row
  std::optional<std::string> name_field; // the device name to show, when cleaning changed it
  std::optional<std::string> note;       // the pending save note
  std::string refusal;                   // non-empty: nothing may be sent (red status line)
};
CollectedSettings collect_settings_values(const std::vector<FormValue>& values);

extern const std::string_view PORT_MAPPING_WARNING;
inline constexpr std::string_view NAME_TOOLTIP =
    "Up to 24 characters: letters and digits of any language, space, - _ . Other symbols are dropped and spaces "
    "tidied when saving. Empty = this computer's name.";

// A refusal of missing settings told in the tray's own terms (the Settings window's rows and
// buttons, the Join window) in place of the command lines the core names; any other text as it is.
std::string missing_settings_in_tray_words(std::string_view error);

// Window height for a work-area height: 926 when unknown, else clamped to 380..986, minus 60.
int settings_window_height(int work_area_height);

}  // namespace tovmira
