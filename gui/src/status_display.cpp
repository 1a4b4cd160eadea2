#include "status_display.hpp"

#include <algorithm>
#include <map>

#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/system_words.hpp"

namespace tovmira {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view l : split(text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
  }
  return out;
}

std::map<std::string, std::string> parse_pairs(std::string_view text) {
  std::map<std::string, std::string> kv;
  for (std::string_view l : lines_of(text)) {
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    kv[std::string(l.substr(0, eq))] = std::string(l.substr(eq + 1));
  }
  return kv;
}

std::string col(const std::vector<std::string_view>& c, std::size_t n) {
  return n >= 1 && n <= c.size() ? std::string(c[n - 1]) : std::string();
}

// Scalar values of a UTF-8 text; invalid bytes count one each.
std::vector<std::string_view> scalars(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < s.size()) {
    const std::size_t from = at;
    (void)utf8_next(s, at);
    out.push_back(s.substr(from, at - from));
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out.append(parts[i]);
  return out;
}

}  // namespace

std::string connect_progress_text(PendingActionKind k) {
  switch (k) {
    case PendingActionKind::Disconnect: return "Disconnecting…";
    case PendingActionKind::StartService: return "Starting service…";
    default: return "Connecting…";
  }
}

std::string connect_item_text(const LastStatus& last) {
  if (!last.ok) return last.token_unreadable ? "Connect" : "Start service";
  return last.active ? "Disconnect" : "Connect";
}

std::string ellipsize(std::string_view text) {
  const auto sc = scalars(text);
  if (sc.size() <= 60) return std::string(text);
  return join(sc, 0, 57) + "…";
}

std::string short_id(std::string_view name) {
  const auto sc = scalars(name);
  if (sc.size() <= 18) return std::string(name);
  return join(sc, 0, 9) + "…" + join(sc, sc.size() - 8, sc.size());
}

std::string platform_badge(std::string_view os_arch) {
  const auto slash = os_arch.find('/');
  const std::string_view os = os_arch.substr(0, slash);
  const std::string_view arch = slash == std::string_view::npos ? std::string_view() : os_arch.substr(slash + 1);
  if (os == "linux") return arch.substr(0, 3) == "arm" || arch == "aarch64" ? " 🍓" : " 🐧";
  if (os == "windows") return " ⊞";
  return {};
}

std::string latency_text(std::string_view rtt_text, std::string_view path) {
  if (path == "connecting") return "…";
  uint64_t rtt = 0;
  std::string_view d = rtt_text;
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  bool good = !d.empty();
  for (char c : d) {
    if (c < '0' || c > '9' || rtt > 0xFFFFFFFFull) {
      good = false;
      break;
    }
    rtt = rtt * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!good || rtt > 0xFFFFFFFFull) rtt = 0;
  if (rtt == 0) return "<1 ms";
  uint64_t shown = rtt;
  if (rtt >= 10 && rtt <= 99) shown = (rtt + 2) - (rtt + 2) % 5;
  else if (rtt >= 100) shown = (rtt + 5) - (rtt + 5) % 10;
  return strf("{} ms", shown);
}

bool is_dotted_ipv4(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 4) return false;
  for (std::string_view p : parts) {
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
  }
  return true;
}

bool is_voice_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

void refresh_voice_menu(GuiState& g, std::string_view peers) {
  const auto now = g.now();
  if (!g.mumble_looked_up_at || (now > *g.mumble_looked_up_at && now - *g.mumble_looked_up_at > std::chrono::seconds(30))) {
    g.mumble_path = g.shell ? g.shell->find_mumble() : std::nullopt;
    g.mumble_looked_up_at = g.now();
  }
  MenuModel& m = g.menu.model;
  std::vector<std::string> seen;
  for (std::string_view line : lines_of(peers)) {
    if (line.empty()) continue;
    const auto c = split(line, '\t');
    if (c.size() < 9) continue;
    const std::string address = col(c, 2), port = col(c, 9);
    if (address.empty() || port.empty() || col(c, 4) == "connecting") continue;
    // The address goes into the client's command line: only an address and a port, nothing else.
    if (!is_dotted_ipv4(address) || !is_voice_port(port)) continue;
    const std::string label = strf("{} {}{}", trim_unicode(platform_badge(trim_unicode(col(c, 8)))),
                                   short_id(col(c, 1)), port == "64738" ? std::string() : strf(" (port {})", port));
    seen.push_back(address);
    auto it = std::find_if(g.voice_items.begin(), g.voice_items.end(),
                           [&](const VoiceEntry& e) { return e.address == address; });
    if (it != g.voice_items.end()) {
      if (it->label != label) {
        m.set_text(it->item, label);
        it->label = label;
      }
      it->port = port;
    } else {
      VoiceEntry e{address, label, m.make(label), port};
      m.insert(g.menu.voice_menu, g.voice_items.size(), e.item);
      g.voice_items.push_back(std::move(e));
    }
  }
  for (auto it = g.voice_items.begin(); it != g.voice_items.end();) {
    if (std::find(seen.begin(), seen.end(), it->address) == seen.end()) {
      m.destroy(g.menu.voice_menu, it->item);
      it = g.voice_items.erase(it);
    } else {
      ++it;
    }
  }
  if (g.voice_items.empty() && !g.voice_placeholder_shown) {
    m.append(g.menu.voice_menu, g.menu.voice_placeholder);
    g.voice_placeholder_shown = true;
  } else if (!g.voice_items.empty() && g.voice_placeholder_shown) {
    m.remove(g.menu.voice_menu, g.menu.voice_placeholder);
    g.voice_placeholder_shown = false;
  }
  const bool missing = !g.mumble_path.has_value();
  if (missing != g.install_item_shown) {
    if (missing) m.append(g.menu.voice_menu, g.menu.install_mumble_item);
    else m.remove(g.menu.voice_menu, g.menu.install_mumble_item);
    g.install_item_shown = missing;
  }
}

void prune_device_entries(GuiState& g, const std::vector<std::string>& seen) {
  for (auto it = g.devices.begin(); it != g.devices.end();) {
    if (std::find(seen.begin(), seen.end(), it->key) == seen.end()) {
      g.copy_ip_targets.erase(it->copy_item);
      g.menu.model.destroy(g.menu.devices_menu, it->submenu);
      it = g.devices.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

void update_devices(GuiState& g, std::string_view peers) {
  MenuModel& m = g.menu.model;
  std::vector<std::string> seen;
  for (std::string_view line : lines_of(peers)) {
    if (line.empty()) continue;
    const auto c = split(line, '\t');
    const std::string name = col(c, 1), address = col(c, 2), path = col(c, 4), version = col(c, 5),
                      os_arch = col(c, 8);
    const char* mark = path == "direct" || path == "lan" ? "⇄" : path == "relay" ? "⤳" : "…";
    const std::string label = strf("{}{} {}   {} {}", mark, platform_badge(os_arch), short_id(name),
                                   latency_text(col(c, 3), path), path);
    const std::string name_text = strf("Name: {}", name);
    const std::string copy_text = address.empty() ? std::string("No virtual IP yet") : strf("Copy IP {}", address);
    const std::string version_text = version.empty()   ? std::string("Older version (no details)")
                                     : os_arch.empty() ? strf("Version {}", version)
                                                       : strf("Version {} · {}", version, os_arch);
    const std::string key = address.empty() ? name : address;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;  // one entry per key
    seen.push_back(key);
    auto it = std::find_if(g.devices.begin(), g.devices.end(), [&](const DeviceEntry& e) { return e.key == key; });
    if (it != g.devices.end()) {
      auto sync = [&](MenuId id, std::string& have, const std::string& want) {
        if (have != want) {
          m.set_text(id, want);
          have = want;
        }
      };
      sync(it->submenu, it->label, label);
      sync(it->name_item, it->name_text, name_text);
      sync(it->copy_item, it->copy_text, copy_text);
      sync(it->version_item, it->version_text, version_text);
      m.set_enabled(it->copy_item, !address.empty());
      g.copy_ip_targets[it->copy_item] = address;
      continue;
    }
    DeviceEntry e;
    e.key = key;
    e.label = label;
    e.name_text = name_text;
    e.copy_text = copy_text;
    e.version_text = version_text;
    e.submenu = m.make_submenu(label);
    e.name_item = m.make(name_text, false);
    e.copy_item = m.make(copy_text, !address.empty());
    e.version_item = m.make(version_text, false);
    m.append(e.submenu, e.name_item);
    m.append(e.submenu, e.copy_item);
    m.append(e.submenu, e.version_item);
    g.copy_ip_targets[e.copy_item] = address;
    m.insert(g.menu.devices_menu, g.devices.size(), e.submenu);
    g.devices.push_back(std::move(e));
  }
  prune_device_entries(g, seen);
  m.set_text(g.menu.devices_placeholder, g.last_status.active ? "No devices yet" : "Not connected");
  if (g.devices.empty() != g.devices_placeholder_shown) {
    if (!g.devices.empty()) {
      m.remove(g.menu.devices_menu, g.menu.devices_placeholder);
      m.append(g.menu.devices_menu, g.menu.devices_hint);
    } else {
      m.remove(g.menu.devices_menu, g.menu.devices_hint);
      m.append(g.menu.devices_menu, g.menu.devices_placeholder);
    }
    g.devices_placeholder_shown = g.devices.empty();
  }
}

}  // namespace

StatusView handle_status_reply(GuiState& g, const TrayReply& reply) {
  const auto kv = reply.result ? parse_pairs(*reply.result) : std::map<std::string, std::string>{};
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = kv.find(k);
    if (it == kv.end()) return std::nullopt;
    return it->second;
  };
  StatusView view;
  view.ok = reply.result.has_value();
  view.state = get("state").value_or("");
  view.error = view.ok ? get("error").value_or("") : std::string();
  MenuModel& m = g.menu.model;

  g.last_status.ok = view.ok;
  g.last_status.token_unreadable = !view.ok && reply.result.error() == token_unreadable_text();
  if (auto a = get("autoconnect"); a && !g.autostart_change_in_flight) {
    const bool want = *a == "1";
    if (m.at(g.menu.autostart_item).ticked != want) m.set_ticked(g.menu.autostart_item, want);
  }
  g.last_status.active = view.state == "connected" || view.state == "connecting";
  g.last_status.ip = get("ip").value_or("");
  if (auto n = get("name")) g.last_status.name = *n;

  const std::string peers = reply.result && reply.peers ? *reply.peers : std::string();
  refresh_voice_menu(g, peers);
  std::size_t n = 0;
  for (std::string_view l : lines_of(peers))
    if (!l.empty()) ++n;

  std::string line;
  IconState icon;
  if (!view.ok) {
    line = strf("⚠ {}", reply.result.error());
    icon = IconState::off;
  } else if (view.state == "connected") {
    line = strf("● Connected — {}", get("ip").value_or(""));
    icon = IconState::on;
  } else if (view.state == "connecting") {
    line = view.error.empty() ? std::string("◌ Connecting…") : strf("◌ {}", ellipsize(view.error));
    icon = IconState::busy;
  } else {
    line = view.error.empty() ? std::string("○ Disconnected") : strf("○ {}", ellipsize(view.error));
    icon = IconState::off;
  }
  g.status_text = line;
  m.set_text(g.menu.status_item, line);

  m.set_text(g.menu.connect_item, g.connect_item_kind ? connect_progress_text(*g.connect_item_kind)
                                                     : connect_item_text(g.last_status));
  if (!g.connect_item_kind) m.set_enabled(g.menu.connect_item, !g.last_status.token_unreadable);
  m.set_enabled(g.menu.logs_item, g.last_status.ok);
  m.set_enabled(g.menu.open_data_item, g.last_status.ok);
  m.set_enabled(g.menu.copy_ip_item, !g.last_status.ip.empty() && g.last_status.active);
  m.set_text(g.menu.devices_menu, strf("Devices ({})", n));

  if (g.icon_state != icon) {
    if (g.shell) g.shell->set_icon(icon);
    g.icon_state = icon;
  }
  g.tooltip = strf("{}\n{}{}", app_name(), line, n > 0 ? strf(" • {} device(s)", n) : std::string());
  if (g.shell) g.shell->set_tooltip(g.tooltip);
  update_devices(g, peers);
  return view;
}

}  // namespace tovmira
