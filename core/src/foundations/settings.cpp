#include "foundations/settings.hpp"

#include <algorithm>

#include "foundations/text.hpp"

namespace tovmira {

namespace {

std::string off_is_empty(std::string value) { return setting_is_off(value) ? std::string() : value; }

const std::string SUBNET_ERROR = "invalid subnet (example 10.77.0.0/16)";

}  // namespace

bool setting_is_off(std::string_view value) { return iequals_ascii(trim_ascii(value), "off"); }

std::optional<Subnet> parse_subnet(std::string_view text) {
  text = trim_ascii(text);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = parse_ipv4(text.substr(0, slash));
  auto prefix = parse_decimal(text.substr(slash + 1));
  if (!ip || !prefix || *prefix < 8 || *prefix > 30) return std::nullopt;
  return Subnet{Ipv4{ip->value & prefix_mask(unsigned(*prefix))}, uint8_t(*prefix)};
}

uint32_t parse_mtu(std::string_view text) {
  auto v = parse_decimal(text);
  if (!v || text.starts_with('+')) return 1400;
  return uint32_t(std::clamp<uint64_t>(*v, 576, 9000));
}

uint16_t parse_udp_port(std::string_view text) { return parse_port(text).value_or(0); }

std::optional<std::string> topic_error(std::string_view topic) {
  std::string_view t = topic;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty() || t.find_first_of("+#") != std::string_view::npos || t.find("//") != std::string_view::npos)
    return strf("invalid topic '{}': use letters, digits, - _ . and / (no + or #)", topic);
  return std::nullopt;
}

std::optional<std::string> check_setting(std::string_view key, std::string_view value) {
  if (key == "subnet" && !parse_subnet(value)) return SUBNET_ERROR;
  if (key == "topic" && !value.empty()) return topic_error(value);
  return std::nullopt;
}

Settings settings_of(const Config& cfg) {
  auto get = [&cfg](std::string_view key) { return config_get(cfg, key); };
  Settings s;
  s.secret = get("secret");
  s.topic = get("topic");
  s.mqtt = get("mqtt");
  s.subnet = parse_subnet(get("subnet"));
  s.mtu = parse_mtu(get("mtu"));
  s.mqtt_user = get("mqtt_user");
  s.mqtt_pass = get("mqtt_pass");
  s.mqtt_tls = config_get_bool(cfg, "mqtt_tls");
  s.mqtt_verify = config_get_bool(cfg, "mqtt_verify");
  s.stun = off_is_empty(get("stun"));
  s.stun_user = get("stun_user");
  s.stun_pass = get("stun_pass");
  s.turn = get("turn");
  s.port = parse_udp_port(get("port"));
  s.ip = parse_ipv4(trim_ascii(get("ip")));
  s.name = get("name");
  s.iface = get("iface");
  s.games_broadcast = config_get_bool(cfg, "games_broadcast");
  s.autoconnect = config_get_bool(cfg, "autoconnect");
  s.port_mapping = config_get_bool(cfg, "port_mapping");
  s.nat_check = get("nat_check");
  s.pair_mqtt = get("pair_mqtt");
  s.pair_mqtt_user = get("pair_mqtt_user");
  s.pair_mqtt_pass = get("pair_mqtt_pass");
  s.pair_mqtt_tls = config_get_bool(cfg, "pair_mqtt_tls");
  s.pair_topic = get("pair_topic");
  s.voice = !iequals_ascii(get("voice"), "off");
  s.voice_port = parse_port(get("voice_port")).value_or(64738);
  return s;
}

std::expected<Settings, std::string> read_settings(const Config& cfg) {
  Settings s = settings_of(cfg);
  if (s.secret.empty() || s.topic.empty() || s.mqtt.empty())
    return std::unexpected(std::string("secret, topic and mqtt must be set"));
  if (!s.subnet) return std::unexpected(SUBNET_ERROR);
  if (auto err = topic_error(s.topic)) return std::unexpected(*err);
  return s;
}

}  // namespace tovmira
