#include "foundations/settings.hpp"

#include <algorithm>

#include "foundations/datadir.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "foundations/unicode_alnum.hpp"
#include "platform/adapter_registry.hpp"

namespace tovmira {

namespace {

std::string off_is_empty(std::string value) { return setting_is_off(value) ? std::string() : value; }

struct PrivateRange {
  uint32_t network;
  unsigned prefix;
};
// The ranges a virtual network may take: anything else would route real hosts into the adapter.
constexpr PrivateRange PRIVATE_RANGES[] = {{0x0A000000, 8}, {0xAC100000, 12}, {0xC0A80000, 16}};

bool in_private_range(Ipv4 ip, unsigned prefix) {
  return std::any_of(std::begin(PRIVATE_RANGES), std::end(PRIVATE_RANGES), [&](const PrivateRange& r) {
    return prefix >= r.prefix && (ip.value & prefix_mask(r.prefix)) == r.network;
  });
}

constexpr std::string_view PRIVATE_RANGES_TEXT = "10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16";

std::string refusal(std::string_view key, std::string_view value, std::string_view why, std::string_view example) {
  return strf("invalid {} '{}': {} (example {}={})", key, value, why, key, example);
}

constexpr std::string_view SUBNET_EXAMPLE = "10.77.0.0/16";

// Why a subnet text is refused; `host_bits` also refuses an address inside the network
// (10.77.0.1/16), which a stored setting may still hold and network start takes as its network.
std::optional<std::string> subnet_error(std::string_view raw, bool host_bits) {
  const std::string_view value = trim_unicode(raw);
  const auto slash = value.find('/');
  auto why = [&](std::string_view text, std::string_view example = SUBNET_EXAMPLE) {
    return refusal("subnet", value, text, example);
  };
  if (slash == std::string_view::npos) return why("expected a network address and a prefix, a.b.c.d/N");
  const auto ip = parse_ipv4(value.substr(0, slash));
  if (!ip) return why("not an IPv4 network address before the '/'");
  const std::string_view prefix_text = value.substr(slash + 1);
  const auto prefix = parse_decimal(prefix_text);
  if (!prefix || *prefix < 8 || *prefix > 30)
    return why("the prefix after the '/' must be 8..30");
  const Ipv4 network{ip->value & prefix_mask(unsigned(*prefix))};
  if (!in_private_range(network, unsigned(*prefix)))
    return why(strf("not a private range: use one inside {}", PRIVATE_RANGES_TEXT));
  if (host_bits && network.value != ip->value) {
    const std::string net = strf("{}/{}", to_string(network), unsigned(*prefix));
    return why(strf("host bits set: the network of this address is {}", net), net);
  }
  return std::nullopt;
}

// A topic, or a topic prefix: letters and digits of any script, - _ . and /, one level
// between two '/' at least one character long (leading and trailing '/' are dropped).
bool is_topic_text(std::string_view topic) {
  std::string_view t = topic;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  if (t.empty() || t.find("//") != std::string_view::npos) return false;
  for (std::size_t at = 0; at < t.size();) {
    auto c = utf8_next(t, at);
    if (!c) return false;
    if (!is_unicode_alnum(*c) && *c != '-' && *c != '_' && *c != '.' && *c != '/') return false;
  }
  return true;
}

std::optional<std::string> topic_refusal(std::string_view key, std::string_view topic, std::string_view example) {
  if (is_topic_text(topic)) return std::nullopt;
  return refusal(key, topic, "use letters, digits, - _ . and / (no + or #, no empty level)", example);
}

constexpr std::string_view TOPIC_EXAMPLE = "tovmiravpnmesh";
constexpr std::string_view PAIR_TOPIC_EXAMPLE = "tovmiravpnmesh/pair";

constexpr std::string_view BOOL_KEYS[] = {"mqtt_tls",     "mqtt_verify",  "games_broadcast",
                                          "autoconnect",  "port_mapping", "pair_mqtt_tls"};

bool is_bool_key(std::string_view key) {
  return std::find(std::begin(BOOL_KEYS), std::end(BOOL_KEYS), key) != std::end(BOOL_KEYS);
}

bool is_bool_word(std::string_view value) {
  const std::string t = to_lower_ascii(trim_unicode(value));
  return parse_bool(t) || t == "false" || t == "0" || t == "off" || t == "no";
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// "host", "host:port" or "[v6]:port"; the why of a refusal, or none.
std::optional<std::string> host_port_error(std::string_view text) {
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return "an IPv6 address needs its closing ']'";
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return "expected host:port";
      port = rest.substr(1);
    }
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos)
      return "not an IPv6 address inside [ ]";
  } else {
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
      if (text.find(':', colon + 1) != std::string_view::npos) return "an IPv6 address goes inside [ ]";
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.empty()) return "the host is missing";
    if (!std::all_of(host.begin(), host.end(), is_host_char))
      return "a host name holds only letters, digits, - _ and .";
  }
  if (port) {
    auto p = parse_port(*port);
    if (!p || *p == 0 || port->starts_with('+')) return "the port must be a number 1..65535";
  }
  return std::nullopt;
}

std::optional<std::string> check_value(std::string_view key, std::string_view raw) {
  const std::string_view value = trim_unicode(raw);
  if (is_bool_key(key)) {
    if (!is_bool_word(value)) return refusal(key, value, "use true or false (also yes/no, on/off, 1/0)", "true");
    return std::nullopt;
  }
  if (key == "port") {
    if (!parse_port(value) || value.starts_with('+')) return refusal(key, value, "a UDP port 0..65535 (0 = any)", "0");
    return std::nullopt;
  }
  if (key == "voice_port") {
    auto p = parse_port(value);
    if (!p || *p == 0 || value.starts_with('+')) return refusal(key, value, "a TCP port 1..65535", "64738");
    return std::nullopt;
  }
  if (key == "mtu") {
    auto v = parse_decimal(value);
    if (!v || value.starts_with('+') || *v < 576 || *v > 9000) return refusal(key, value, "a number 576..9000", "1400");
    return std::nullopt;
  }
  if (key == "subnet") return subnet_error(value, true);
  if (key == "ip") {
    if (value.empty()) return std::nullopt;
    auto ip = parse_ipv4(value);
    if (!ip) return refusal(key, value, "not an IPv4 address (empty = derived from the device)", "10.77.0.20");
    if (!in_private_range(*ip, 32))
      return refusal(key, value, strf("not a private address: use one inside {}", PRIVATE_RANGES_TEXT), "10.77.0.20");
    return std::nullopt;
  }
  if (key == "voice") {
    if (!iequals_ascii(value, "auto") && !iequals_ascii(value, "off"))
      return refusal(key, value, "use auto or off", "auto");
    return std::nullopt;
  }
  if (key == "secret" && value.empty())
    return refusal(key, value,
                   "required: every device of the network needs the same one (`tovmira gen-secret` makes one)",
                   "6170358");
  if (key == "topic" || key == "pair_topic") {
    const auto example = key == "topic" ? TOPIC_EXAMPLE : PAIR_TOPIC_EXAMPLE;
    if (value.empty())
      return refusal(key, value,
                     key == "topic" ? "required: the devices of one network meet under it"
                                    : "required: short codes are exchanged under it",
                     example);
    return topic_refusal(key, value, example);
  }
  if (key == "iface") {
    if (value.empty()) return std::nullopt;
    if (auto why = adapter_name_error(value)) return refusal(key, value, *why, "zel0");
    return std::nullopt;
  }
  if (key == "mqtt" || key == "pair_mqtt" || key == "stun" || key == "turn") {
    if (value.empty()) return std::nullopt;
    if (key == "stun" && setting_is_off(value)) return std::nullopt;
    if (key == "turn" && (value == "no" || value == "off" || value == "false")) return std::nullopt;
    const auto example = key == "stun" ? "stun.example.net:3478" : key == "turn" ? "turn.example.net:3478"
                                                                                 : "broker.example.net:8883";
    if (auto why = host_port_error(value)) return refusal(key, value, *why, example);
    return std::nullopt;
  }
  if (key == "nat_check") {
    if (value.empty() || setting_is_off(value)) return std::nullopt;
    for (auto item : split(value, ',')) {
      const auto server = trim_ascii(item);
      if (server.empty()) continue;
      if (auto why = host_port_error(server))
        return refusal(key, value, strf("{}: {}", server, *why), "stun1.example.net:3478,stun2.example.net:3478");
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// `ip` against the subnet it has to live in; the refusal or none.
std::optional<std::string> ip_in_subnet_error(std::string_view ip_text, std::string_view subnet_text) {
  ip_text = trim_unicode(ip_text);
  auto ip = parse_ipv4(ip_text);
  auto net = parse_subnet(subnet_text);
  if (!ip || !net) return std::nullopt;  // each refused on its own
  const uint32_t mask = prefix_mask(net->prefix);
  const std::string example = to_string(Ipv4{net->network.value + 20});
  const std::string where = strf("{}/{}", to_string(net->network), unsigned(net->prefix));
  if ((ip->value & mask) != net->network.value)
    return refusal("ip", ip_text, strf("outside the subnet {} (empty = derived)", where), example);
  if (ip->value == net->network.value || ip->value == (net->network.value | ~mask))
    return refusal("ip", ip_text, strf("the network or broadcast address of {}", where), example);
  return std::nullopt;
}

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
  return topic_refusal("topic", topic, TOPIC_EXAMPLE);
}

std::optional<std::string> check_setting(std::string_view key, std::string_view value) {
  if (!is_valid_utf8(value)) return strf("invalid {}: the value is not valid UTF-8 text", key);
  // The store's own rule (config_set), so that one check answers for every entry.
  if (trim_unicode(value).find_first_of("\r\n") != std::string_view::npos)
    return strf("value of '{}' must not contain line breaks", key);
  return check_value(key, value);
}

std::optional<std::string> check_setting(std::string_view key, std::string_view value, const Config& with) {
  if (auto err = check_setting(key, value)) return err;
  if (key == "ip") return ip_in_subnet_error(value, config_get(with, "subnet"));
  return std::nullopt;
}

std::optional<std::string> check_changed_settings(const Config& before, const Config& after) {
  for (auto key : CONFIG_KEYS) {
    const std::string value = config_get(after, key);
    const bool changed = value != config_get(before, key);
    if (changed)
      if (auto err = check_setting(key, value)) return err;
    // A new subnet must still hold a fixed address that was kept.
    if ((changed && key == "ip") || (key == "subnet" && changed))
      if (auto err = ip_in_subnet_error(config_get(after, "ip"), config_get(after, "subnet"))) return err;
  }
  return std::nullopt;
}

std::optional<std::string> setting_note(std::string_view key, std::string_view value) {
  if (key != "name") return std::nullopt;
  const std::string cleaned = clean_device_name(value);
  if (cleaned == trim_unicode(value)) return std::nullopt;
  if (cleaned.empty()) return std::string("name has no usable characters: the computer's name is shown instead");
  return strf("name saved as '{}' (up to {} letters, digits, space, - _ .)", cleaned, DEVICE_NAME_MAX);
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

std::string missing_settings_text(const std::vector<std::string>& keys) {
  std::string list, how;
  std::size_t others = 0;
  for (const auto& key : keys) {
    list += (list.empty() ? "" : ", ") + key;
    if (key == "secret") continue;
    how += (how.empty() ? "" : " and ") + strf("`tovmira set {}=<value>`", key);
    ++others;
  }
  if (!keys.empty() && keys.front() == "secret")
    how = "make a secret with `tovmira gen-secret` and save it with `tovmira set secret=<it>`" +
          (how.empty() ? std::string() : ", then " + how);
  else
    how = (others > 1 ? "save them with " : "save it with ") + how;
  return strf("missing setting{} {}: {}, or join a network with `tovmira join <code>`", keys.size() > 1 ? "s" : "",
              list, how);
}

bool is_settings_refusal(std::string_view error) {
  return error.starts_with("missing setting") || error.starts_with("invalid ");
}

std::vector<std::string> replaced_settings(const Config& cfg, const Settings& s) {
  std::vector<std::string> out;
  auto note = [&](std::string_view key, std::string_view used) {
    const std::string stored = config_get(cfg, key);
    if (check_setting(key, stored))
      out.push_back(strf("config: {}='{}' is not valid; using {}", key, stored, used));
  };
  note("port", strf("{}", s.port));
  note("mtu", strf("{}", s.mtu));
  note("voice", s.voice ? "auto" : "off");
  note("voice_port", strf("{}", s.voice_port));
  for (auto key : BOOL_KEYS) note(key, config_get_bool(cfg, key) ? "true" : "false");
  note("ip", "the derived address");
  const std::string subnet = config_get(cfg, "subnet");
  if (s.subnet && !subnet_error(subnet, false) && subnet_error(subnet, true))
    out.push_back(strf("config: subnet='{}' has host bits set; using {}/{}", subnet, to_string(s.subnet->network),
                       unsigned(s.subnet->prefix)));
  if (s.ip && !check_setting("ip", config_get(cfg, "ip")))
    if (auto err = ip_in_subnet_error(config_get(cfg, "ip"), config_get(cfg, "subnet")))
      out.push_back(strf("config: {}; using the derived address", *err));
  return out;
}

std::expected<Settings, std::string> read_settings(const Config& cfg) {
  Settings s = settings_of(cfg);
  std::vector<std::string> missing;
  for (std::string_view key : {"secret", "topic", "mqtt"})
    if (trim_unicode(config_get(cfg, key)).empty()) missing.emplace_back(key);
  if (!missing.empty()) return std::unexpected(missing_settings_text(missing));
  // A stored subnet with host bits set is taken as its network, as it always was.
  if (auto err = subnet_error(config_get(cfg, "subnet"), false)) return std::unexpected(*err);
  if (auto err = topic_error(s.topic)) return std::unexpected(*err);
  for (const auto& line : replaced_settings(cfg, s)) log_line(line);
  const bool ip_usable = s.ip && !check_setting("ip", config_get(cfg, "ip"), cfg);
  if (!ip_usable) s.ip.reset();
  return s;
}

}  // namespace tovmira
