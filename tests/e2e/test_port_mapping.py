"""Router port mapping against Debian's miniupnpd (NAT-PMP and PCP) in a lab router."""
import os
import re
import signal
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from punchpair import SECRET, TOPIC, wait_ping  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

WAN = "11.0.0.1"
OPENED = r"port mapping: {} via 192\.168\.1\.{} opened 11\.0\.0\.1:4500 -> local UDP 4500 \(lease {} s\)"
DNAT = "dnat ip to 192.168.1.2:4500"
MAP = ["--port_mapping", "true"]


@pytest.fixture
def lab():
    lab = meshlab.nat_lab()
    try:
        lab.start_broker()
        lab.start_coturn()
        yield lab
    finally:
        lab.close()


def state_path(d):
    return os.path.join(d.dir, "portmap.state")


def test_open_port_makes_two_random_nats_direct_and_stop_removes_it(lab):
    a = lab.add_device("a", nat="random", wan=WAN)
    a.start_miniupnpd()
    b = lab.add_device("b", nat="random")
    a.run(SECRET, TOPIC, extra=MAP)
    b.run(SECRET, TOPIC, user="bob")
    a.wait_log(OPENED.format("NatPmp", 1, 600))
    a.wait_log(r"port mapping: peers can reach us directly at 11\.0\.0\.1:4500")
    assert DNAT in a.upnp_rules()
    with open(state_path(a)) as f:
        assert f.read() == "v1 natpmp 192.168.1.1 4500 11.0.0.1:4500 000000000000000000000000\n"
    b.wait_log(r"peer a: direct path 11\.0\.0\.1:4500", timeout=20)
    assert wait_ping(a, b) and wait_ping(b, a)
    assert a.stop() == 0
    assert "port mapping: removed 11.0.0.1:4500" in a.log()
    assert DNAT not in a.upnp_rules()
    assert not os.path.exists(state_path(a))


def test_mapping_left_by_a_killed_run_is_removed_at_the_next_start(lab):
    a = lab.add_device("a", nat="port-restricted", wan=WAN)
    a.start_miniupnpd()
    a.run(SECRET, TOPIC, extra=MAP)
    a.wait_log(OPENED.format("NatPmp", 1, 600))
    a.stop(sig=signal.SIGKILL)
    assert os.path.exists(state_path(a))
    a.run(SECRET, TOPIC, extra=MAP)
    a.wait_log(r"port mapping: removed 11\.0\.0\.1:4500 left by a previous run")
    a.wait_log(OPENED.format("NatPmp", 1, 600), count=2)


def test_pcp_only_router_with_short_grants_keeps_the_port_open(lab):
    a = lab.add_device("a", nat="port-restricted", wan=WAN)
    # The router grants PCP at most 30 s.
    pcp_only(a, "min_lifetime=10\nmax_lifetime=30\n")
    a.run(SECRET, TOPIC, extra=MAP)
    a.wait_log(OPENED.format("Pcp", 1, 30))
    with open(state_path(a)) as f:
        first = f.read()
    assert first.startswith("v1 pcp 192.168.1.1 4500 11.0.0.1:4500 ")
    # Past the first lease the rule stands all the time, and renewals keep the nonce.
    end = time.time() + 40
    while time.time() < end:
        assert DNAT in a.upnp_rules()
        time.sleep(1)
    with open(state_path(a)) as f:
        assert f.read() == first
    assert a.count_log("NAT-PMP") == 0
    assert a.count_log(r"port mapping: Pcp via") == 1


def pcp_only(d, conf=""):
    """miniupnpd in the device's router with NAT-PMP (version 0) dropped: PCP alone."""
    d.router_exec(meshlab_nft(), "-f", "-", input="""table ip pcponly {
  chain input {
    type filter hook input priority -10; policy accept;
    udp dport 5351 @th,64,8 0 drop
  }
}
""")
    d.start_miniupnpd(conf)


def test_pcp_after_a_route_blip_keeps_its_nonce(lab):
    a = lab.add_device("a", nat="port-restricted", wan=WAN)
    pcp_only(a)
    a.run(SECRET, TOPIC, extra=MAP)
    a.wait_log(OPENED.format("Pcp", 1, 600))
    with open(state_path(a)) as f:
        first = f.read()
    # The default route goes for a moment, as when Wi-Fi drops: the mapping is forgotten.
    a.exec(meshlab.IP, "route", "del", "default")
    a.wait_log(r"port mapping: no default gateway", timeout=15)
    a.exec(meshlab.IP, "route", "add", "default", "via", "192.168.1.1")
    a.wait_log(OPENED.format("Pcp", 1, 600), count=2, timeout=75)
    with open(state_path(a)) as f:
        assert f.read() == first  # the same nonce
    assert a.count_log("not authorized") == 0
    assert DNAT in a.upnp_rules()


def mapped_a_while_ago(lab):
    """A device behind a random NAT whose router (miniupnpd) mapped its port 8 s ago: the
    router's epoch has moved on, past the slack a restart is told by."""
    a = lab.add_device("a", nat="random", wan=WAN)
    a.start_miniupnpd()
    a.run(SECRET, TOPIC, extra=MAP)
    a.wait_log(OPENED.format("NatPmp", 1, 600))
    a.wait_log(r"port mapping: peers can reach us directly at 11\.0\.0\.1:4500")
    time.sleep(8)
    return a


def test_router_restart_is_noticed_by_its_epoch(lab):
    a = mapped_a_while_ago(lab)
    a.stop_miniupnpd()
    a.router_exec(meshlab_nft(), "flush", "chain", "inet", "filter", "prerouting_miniupnpd")  # its table is gone
    a.start_miniupnpd()
    restarted = time.time()
    a.wait_log(r"port mapping: router 192\.168\.1\.1 restarted \(its epoch went from \d+ to \d+ s\); mapping again",
               timeout=10)
    a.wait_log(r"port mapping: peers can reach us directly at 11\.0\.0\.1:4500", count=2, timeout=10)
    assert time.time() - restarted < 10
    assert DNAT in a.upnp_rules()


FORGER = """
import socket, struct, sys, time
m = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
m.bind(("192.168.1.1", 0))  # the gateway's address, as a LAN host forges it
m.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("192.168.1.1"))
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("192.168.1.1", 0))
announce = struct.pack(">BBHII", 0, 128, 0, 0, 0x0b000001)  # epoch 0
for i in range(int(sys.argv[1])):
    m.sendto(announce, ("224.0.0.1", 5350))
    u.sendto(announce, ("192.168.1.2", 5350))  # to the device alone
    time.sleep(0.1)
"""


def test_forged_announcements_make_at_most_one_request_a_floor(lab):
    a = mapped_a_while_ago(lab)  # epoch 0 now reads as a restart
    a.router_exec(meshlab_nft(), "-f", "-", input="""table ip asked {
  chain input {
    type filter hook input priority -10; policy accept;
    udp dport 5351 counter
  }
}
""")
    lines = len(a.log().splitlines())
    reach = a.count_log("peers can reach us directly")
    t0 = time.time()
    a.router_exec("/usr/bin/python3", "-c", FORGER, "200", timeout=60)
    took = time.time() - t0
    time.sleep(1)
    out = a.router_exec(meshlab_nft(), "list", "table", "ip", "asked").stdout
    requests = int(re.search(r"counter packets (\d+)", out).group(1))
    added = a.log().splitlines()[lines:]
    restarts = sum(1 for line in added if "restarted" in line)
    again = a.count_log("peers can reach us directly") - reach
    print(f"\n400 forged announcements in {took:.0f} s: {requests} requests to the router, {restarts} restarts "
          f"declared, {again} open addresses announced anew, {len(added)} log lines")
    floors = int(took // 15) + 1
    assert requests <= 2 * floors, out  # one NAT-PMP exchange, two datagrams, a floor
    assert restarts == 0 and again == 0, "\n".join(added)
    assert len(added) <= 2, "\n".join(added)
    a.router_exec(meshlab_nft(), "delete", "table", "ip", "asked")


def test_changed_default_route_maps_again_at_the_new_router(lab):
    a = lab.add_device("a", nat="port-restricted", wan=WAN)
    a.start_miniupnpd()
    alt = lab.add_second_router(a, "11.0.0.2")
    alt.start_miniupnpd()
    a.run(SECRET, TOPIC, extra=MAP)
    a.wait_log(OPENED.format("NatPmp", 1, 600))
    a.exec(meshlab.IP, "route", "replace", "default", "via", f"192.168.{alt.k}.1", "dev", "eth1")
    changed = time.time()
    # Within the 5 s check the mapping is dropped (nothing sent to the old router), then made
    # at the new one.
    a.wait_log(re.escape(f"port mapping: NatPmp via 192.168.{alt.k}.1 opened 11.0.0.2:4500 -> local UDP 4500 "
                         "(lease 600 s)"), timeout=15)
    assert time.time() - changed < 6.5
    assert DNAT in a.upnp_rules()
    with open(state_path(a)) as f:
        assert f.read().startswith(f"v1 natpmp 192.168.{alt.k}.1 4500 11.0.0.2:4500 ")


def test_private_wan_is_refused_once(lab):
    a = lab.add_device("a", nat="port-restricted")  # WAN in 198.51.100/24
    a.start_miniupnpd()
    a.run(SECRET, TOPIC, extra=MAP)
    a.wait_log(re.escape("port mapping: router 192.168.1.1 did not open a port (NAT-PMP external address refused "
                         "(code 3); PCP mapping refused (code 8))"))
    assert a.count_log("did not open a port") == 1
    assert not os.path.exists(state_path(a))


def meshlab_nft():
    import natlab
    return natlab.NFT
