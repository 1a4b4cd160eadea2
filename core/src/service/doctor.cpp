#include "service/doctor.hpp"

#include <cstdio>

#include "adapter/tap_adapter.hpp"
#include "engine/nat_check.hpp"
#include "foundations/config.hpp"
#include "foundations/datadir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/net.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/service_manager.hpp"
#include "service/commands.hpp"
#include "service/control_client.hpp"
#include "service/instance_lock.hpp"

namespace tovmira {

void DoctorLines::ok(std::string_view what) { text += strf("  ok  {}\n", what); }
void DoctorLines::problem(std::string_view what) {
  text += strf("  !!  {}\n", what);
  ++problems;
}
void DoctorLines::info(std::string_view what) { text += strf("  --  {}\n", what); }
void DoctorLines::add(const DoctorLines& other) {
  text += other.text;
  problems += other.problems;
}

namespace {

std::size_t width(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    utf8_next(s, i);
    ++n;
  }
  return n;
}
std::string pad_right(std::string_view s, std::size_t w) {
  std::string out(s);
  for (std::size_t n = width(s); n < w; ++n) out += ' ';
  return out;
}
std::string pad_left(std::string_view s, std::size_t w) {
  std::string out;
  for (std::size_t n = width(s); n < w; ++n) out += ' ';
  return out + std::string(s);
}

std::string get(const IniMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// A running network's lines from its status text: the details, the broker, the peers and the
// error, which `who` reports.
void network_lines(DoctorLines& l, const IniMap& m, std::string_view who) {
  for (const char* key : {"ip", "public", "relay", "open", "nat"}) {
    std::string v = get(m, key);
    if (!v.empty()) l.text += strf("        {} {}\n", pad_right(key, 7), v);
  }
  const std::string error = get(m, "error");
  bool error_said = false;
  if (std::string broker = get(m, "broker"); !broker.empty()) {
    if (get(m, "mqtt") == "connected") {
      l.ok(strf("MQTT {}: connected", broker));
    } else if (error.starts_with(strf("MQTT {}: ", broker))) {
      l.problem(error);
      error_said = true;
    } else {
      l.problem(strf("MQTT {}: not connected yet", broker));
    }
    const auto peers = parse_decimal(get(m, "peers")).value_or(0);
    const auto direct = parse_decimal(get(m, "direct")).value_or(0);
    if (peers == 0)
      l.info("peers: none yet");
    else if (direct == 0 && get(m, "relay").empty())
      l.problem(strf("peers: {}, none on a direct path and no relay: nothing reaches them", peers));
    else
      l.ok(strf("peers: {}, {} on a direct path", peers, direct));
  }
  if (!error.empty() && !error_said) l.problem(strf("{} reports: {}", who, error));
}

}  // namespace

DoctorLines doctor_run_part(std::string_view run_status, std::string_view holder_pid) {
  DoctorLines l;
  IniMap m = parse_ini(run_status);
  if (holder_pid.empty() || get(m, "pid") != holder_pid || get(m, "state").empty()) return l;
  l.ok(strf("network of a foreground `tovmira run` (pid {}): {}", holder_pid, get(m, "state")));
  network_lines(l, m, "it");
  return l;
}

DaemonPart doctor_daemon_part(const std::expected<std::string, std::string>& status_reply) {
  DaemonPart part;
  DoctorLines& l = part.lines;
  if (!status_reply) {
    if (control_port_not_ours(status_reply.error()))
      l.problem(strf("daemon: {}", status_reply.error()));
    else
      l.info(strf("daemon: {} (not running?)", status_reply.error()));
    return part;
  }
  const std::string& reply = *status_reply;
  if (reply.starts_with("ERR")) {
    // One line of the report whatever the other side sent.
    std::string_view first = std::string_view(reply).substr(0, reply.find_first_of("\r\n"));
    l.problem(strf("the control port is answered by a daemon with another token ({}): a second copy with its own "
                   "data folder?",
                   first));
    return part;
  }
  IniMap m = parse_ini(reply);
  std::string version = get(m, "version");
  if (version.empty()) {
    l.problem("something else answers on the control port (not this program)");
    return part;
  }
  part.version_seen = true;
  if (version != app_version()) {
    l.problem(strf("the running daemon is version {}, this program is {}: restart the service (an old build still "
                   "running?)",
                   version, app_version()));
  } else {
    auto st = m.find("state");
    l.ok(strf("daemon {}: {}", version, st == m.end() ? std::string("?") : st->second));
  }
  network_lines(l, m, "daemon");
  return part;
}

DoctorLines doctor_peers_part(const std::expected<std::string, std::string>& peers_reply) {
  DoctorLines l;
  if (!peers_reply) {
    l.info(strf("peers: {}", peers_reply.error()));
    return l;
  }
  if (trim_ascii(*peers_reply).empty()) {
    l.info("none online");
    return l;
  }
  for (auto line : split(*peers_reply, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto f = split(line, '\t');
    if (f.size() < 5) continue;
    std::string text = strf("{} {} {} {} ms  {}", pad_right(f[0], 20), pad_right(f[1], 15), pad_right(f[3], 10),
                            pad_left(f[2], 5), f[4]);
    if (!f[4].empty() && f[4] != app_version())
      l.problem(strf("{}  (other version)", text));
    else
      l.ok(text);
  }
  return l;
}

DoctorLines doctor_services_part(const InstalledServices& services) {
  DoctorLines l;
  bool noted = false;
  for (const auto& s : services.services) {
    std::string lower = to_lower_ascii(s.command);
    if (lower.find("tovmira") == std::string::npos || lower.find("tap") != std::string::npos) continue;
    l.problem(strf("another service starts it: {} ({}) \xE2\x80\x94 only one may run (it holds the control port and "
                   "the UDP port)",
                   s.name, s.command));
    noted = true;
  }
  // A place that could not be read is no proof of "none".
  for (const auto& why : services.unreadable) l.info(strf("services not checked: {}", why));
  if (!noted && services.unreadable.empty()) l.ok("no second unit/service or stray instance");
  return l;
}

unsigned run_doctor() {
  DoctorLines r;
  r.text = strf("{} {} ({})\n", app_name(), app_version(), os_arch_word());

  r.text += "settings:\n";
  std::error_code ec;
  const auto path = std::filesystem::absolute(data_dir() / "config.ini", ec);
  const std::string shown = path_to_utf8(path);
  auto raw = read_file(path);
  Config cfg = load_config();
  if (!raw && raw.error().kind == FileErrorKind::access_denied) {
    r.problem(strf("{} is not readable: run `doctor` as administrator/root for the full check", shown));
  } else if (!config_get(cfg, "secret").empty() && !config_get(cfg, "mqtt").empty()) {
    r.ok(strf("{} (topic {}, port_mapping {}, autoconnect {})", shown, config_get(cfg, "topic"),
              config_get(cfg, "port_mapping"), config_get(cfg, "autoconnect")));
  } else {
    std::vector<std::string> missing;
    for (const char* key : {"secret", "mqtt"})
      if (config_get(cfg, key).empty()) missing.emplace_back(key);
    r.problem(strf("{}: no network configured: {}", shown, missing_settings_text(missing)));
  }
  // The report comes section by section: the later ones may wait on the network.
  auto flush = [&r] {
    print_out(r.text);
    r.text.clear();
  };
  flush();

  r.text += "service:\n";
  r.add(doctor_services_part(installed_services()));

  ControlTarget target{ipc_port(), {}};
  auto token = read_control_token();
  if (!token && token.error().kind == FileErrorKind::access_denied) {
    r.info(strf("daemon: cannot read {}: {}", path_to_utf8(data_file("ipc.token")), token_reader_remedy()));
  } else {
    if (token) target.token = *token;
    DaemonPart daemon = doctor_daemon_part(daemon_request_to(target, "status"));
    r.add(daemon.lines);
    if (daemon.version_seen) {
      r.text += "peers:\n";
      r.add(doctor_peers_part(daemon_request_to(target, "peers")));
    } else if (auto holder = network_lock_holder()) {
      auto run_status = read_file(data_file("run.status"));
      DoctorLines run = doctor_run_part(run_status ? *run_status : std::string(), *holder);
      if (!run.text.empty())
        r.add(run);
      else
        r.info(strf("network: another tovmira (pid {}) runs one here (a foreground `tovmira run`?); the daemon "
                    "and the tray cannot start one beside it",
                    *holder));
    }
  }
  flush();

  r.text += "other networks on this device:\n";
  auto others = find_other_vpn_adapters(config_get(cfg, "iface"));
  for (const auto& o : others)
    r.problem(strf("{}: may carry traffic to peers on another path \xE2\x80\x94 stop it while testing", o));
  if (others.empty()) r.ok("no other VPN/overlay adapter or bridge");

  r.text += "NAT (this network):\n";
  const auto names = nat_check_candidates(config_get(cfg, "stun"), config_get(cfg, "nat_check"));
  if (!names.empty()) r.info(strf("looking up {}", join(names, ", ")));
  flush();
  std::vector<std::string> unresolved;
  auto servers = parse_nat_check_servers(config_get(cfg, "stun"), config_get(cfg, "nat_check"), &unresolved);
  for (const auto& name : unresolved) r.info(strf("cannot resolve {}", split_host_port(name, 3478).first));
  if (servers.size() >= 2) {
    r.info(strf("asking {} STUN servers", servers.size()));
    flush();
    NatProbe probe = probe_nat_mappings(servers);
    std::string verdict = describe_nat(local_ipv4(), probe.local_port, probe.results, probe.results.size());
    bool answered = false;
    for (const auto& res : probe.results) answered = answered || res.mapped.has_value();
    if (answered)
      r.ok(verdict);
    else
      r.problem(strf("no STUN server answered (UDP blocked?): {}", verdict));
  } else {
    r.info("skipped (needs STUN servers on two different IPs: stun + nat_check)");
  }

  r.text += r.problems > 0 ? strf("{} thing(s) to look at\n", r.problems) : std::string("all good\n");
  flush();
  return r.problems > 0 ? 1 : 0;
}

int cmd_doctor(CommandArgs) { return static_cast<int>(run_doctor()); }

}  // namespace tovmira
