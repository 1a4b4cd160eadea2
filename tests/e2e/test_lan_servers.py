"""STUN and TURN servers of one's own on the LAN (192.168.x addresses): their answers are taken,
and the relay on the LAN carries the traffic when the devices cannot reach each other directly."""
import os
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from meshlab import IP  # noqa: E402
from punchpair import wait_ping  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SECRET = "lan-servers-secret-41b7"
TOPIC = "lanservers/room"
PORT = 3478


@pytest.fixture
def lab():
    lab = meshlab.MeshLab()
    coturn = None
    try:
        lab.start_broker()
        second = f"192.168.{lab.octet}.253"
        lab.br(IP, "addr", "add", f"{second}/24", "dev", "br0")
        log = open(os.path.join(lab.tmp, "turn.log"), "ab")
        coturn = subprocess.Popen(
            [IP, "netns", "exec", lab.br_ns, "turnserver", "-n", "--lt-cred-mech", "--realm=test.example",
             "--user=alice:pwA", "--user=bob:pwB", f"--listening-ip={lab.broker_addr}", f"--listening-ip={second}",
             f"--relay-ip={lab.broker_addr}", f"--listening-port={PORT}", "--min-port=49152", "--max-port=49200",
             "--no-tls", "--no-dtls", "--no-tcp-relay", "--no-cli", "--no-rfc5780",
             f"--pidfile={lab.tmp}/turn.pid", "--log-file=stdout", "--simple-log"],
            stdout=log, stderr=subprocess.STDOUT)
        lab.second_server = second
        time.sleep(1)
        yield lab
    finally:
        if coturn is not None:
            coturn.terminate()
            coturn.wait(timeout=10)
        lab.close()


def servers(lab, user, password):
    return ["--stun", f"{lab.broker_addr}:{PORT}", "--nat_check", f"{lab.second_server}:{PORT}",
            "--turn", f"{lab.broker_addr}:{PORT}", "--stun_user", user, "--stun_pass", password]


def block_direct(lab, devices):
    """The bridge forwards nothing between the devices: only the servers' addresses reach them."""
    ports = ", ".join(f'"{d.bridge_port}"' for d in devices)
    lab.br("nft", "-f", "-", input="table bridge nodirect {\n"
           "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
           f"    iifname {{ {ports} }} oifname {{ {ports} }} drop\n  }}\n}}\n")


def test_own_servers_on_the_lan_answer_and_relay(lab):
    a = lab.add_device("a")
    b = lab.add_device("b")
    block_direct(lab, [a, b])
    a.run(SECRET, TOPIC, extra=servers(lab, "alice", "pwA"))
    b.run(SECRET, TOPIC, extra=servers(lab, "bob", "pwB"))
    a.wait_log("peer joined: b ")
    b.wait_log("peer joined: a ")
    wait_ping(a, b, timeout=30)
    ok, out = a.ping(b.vip, count=10, timeout=2)
    lost = int(out.split("% packet loss")[0].split()[-1]) if "% packet loss" in out else 100
    print(f"pings a -> b through the LAN relay: {lost} % lost")
    for d in (a, b):
        d.wait_log(rf"STUN: public address {d.addr}:{d.port}")
        d.wait_log(rf"TURN: relay allocated {lab.broker_addr}:\d+")
        d.wait_log(rf"NAT check: no NAT: this device has the public address {d.addr}$", timeout=20)
    assert lost <= 10, out
    assert wait_ping(b, a)
    for d in (a, b):
        log = d.log()
        # The relay's address always comes with the line; no server was reported silent.
        assert all(line.split("TURN: relay allocated", 1)[1].strip()
                   for line in log.splitlines() if "TURN: relay allocated" in line), log
        assert "no answer (check host and port)" not in log, log
        assert "cannot be ours" not in log, log
