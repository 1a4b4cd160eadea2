// `tovmira nat-check [h:p,...]`: measures this network's NAT from a fresh socket.
#include "engine/nat_check.hpp"
#include "foundations/config.hpp"
#include "foundations/net.hpp"
#include "foundations/text.hpp"
#include "service/commands.hpp"

namespace tovmira {

namespace {
std::string pad_right(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}
}  // namespace

int cmd_nat_check(CommandArgs args) {
  std::string stun, list;
  if (args.empty()) {
    Config cfg = load_config();
    stun = config_get(cfg, "stun");
    list = config_get(cfg, "nat_check");
  } else {
    list = args[0];
  }
  // Name lookups can take long where DNS does not answer: say what is being waited for.
  const auto names = nat_check_candidates(stun, list);
  if (!names.empty()) print_err(strf("looking up {}\n", join(names, ", ")));
  std::vector<std::string> unresolved;
  const auto servers = parse_nat_check_servers(stun, list, &unresolved);
  for (const auto& name : unresolved) print_err(strf("cannot resolve {}\n", split_host_port(name, 3478).first));
  if (servers.size() < 2) {
    print_err("need STUN servers on at least two different IPs (stun + nat_check)\n");
    return 2;
  }
  print_err(strf("asking {} STUN servers\n", servers.size()));
  const NatProbe probe = probe_nat_mappings(servers);
  print_out(strf("local UDP port {}\n", probe.local_port));
  for (std::size_t i = 0; i < servers.size() && i < probe.results.size(); ++i) {
    const auto& mapped = probe.results[i].mapped;
    print_out(strf("  {} {} -> {}\n", pad_right(servers[i].name, 32), pad_right(to_string(servers[i].addr), 22),
                   mapped ? to_string(*mapped) : std::string("no answer")));
  }
  print_out(describe_nat(local_ipv4(), probe.local_port, probe.results, probe.results.size()) + "\n");
  return 0;
}

}  // namespace tovmira
