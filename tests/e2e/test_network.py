"""Three devices on one bridge meet through a local mosquitto and carry Ethernet frames.

The scenario runs in order on one lab: the mesh forms, pings and broadcasts cross it, a replayed
datagram is refused, outsiders and garbage are ignored, a late joiner finds everybody, a killed
device is dropped once its path falls silent, the broker restarts, and a stop cleans up.
"""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SECRET = "e2e-secret-7f3a"
TOPIC = "/e2e/room/"
UDPCHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "udpcheck.py")
TCPCHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tcpcheck.py")
VLANFRAMES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vlanframes.py")
PY = "/usr/bin/python3"


@pytest.fixture(scope="module")
def lab():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        for name in ("d0", "d1", "d2"):
            lab.add_device(name).run(SECRET, TOPIC)
        yield lab
    finally:
        lab.close()


def mesh(lab):
    return lab.devices[:3]


def receivers(devs, port, seconds, group=False):
    procs = []
    for d in devs:
        args = [PY, UDPCHECK, "recv", str(port), str(seconds)]
        if group:
            args += ["239.77.1.1", d.vip]
        p = d.popen(*args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert p.stdout.readline().strip() == "ready"
        procs.append(p)
    return procs


def collect(procs):
    return [p.communicate(timeout=30)[0].splitlines() for p in procs]


def test_devices_see_each_other(lab):
    for d in mesh(lab):
        assert d.vip and d.vip.startswith("10.77.")
        for other in mesh(lab):
            if other is not d:
                d.wait_log(rf"peer joined: {other.name} {other.vip} ", timeout=20)


def test_every_pair_pings(lab):
    for d in mesh(lab):
        for other in mesh(lab):
            if other is d:
                continue
            ok = False
            for _ in range(10):
                ok, out = d.ping(other.vip, count=2)
                if ok:
                    break
                time.sleep(0.5)
            assert ok, f"{d.name} -> {other.name}: {out}\n{d.log()}"


def test_arp_resolves_to_the_peers_adapter(lab):
    d0, d1 = mesh(lab)[:2]
    d0.ping(d1.vip, count=1)
    neigh = d0.exec(meshlab.IP, "neigh", "show", d1.vip, "dev", d0.iface).stdout
    mac = d1.exec(meshlab.IP, "-br", "link", "show", d1.iface).stdout.split()[2]
    assert "lladdr" in neigh and mac in neigh, neigh


def test_broadcast_reaches_every_other_device(lab):
    d0, d1, d2 = mesh(lab)
    procs = receivers([d1, d2], 5577, 4)
    d0.exec(PY, UDPCHECK, "send", "255.255.255.255", "5577", "hello-broadcast")
    for lines in collect(procs):
        # it came over the virtual network, from d0's virtual address
        assert f"{d0.vip} hello-broadcast" in lines, lines


def test_multicast_reaches_every_other_device(lab):
    d0, d1, d2 = mesh(lab)
    procs = receivers([d1, d2], 5578, 4, group=True)
    d0.exec(PY, UDPCHECK, "send", "239.77.1.1", "5578", "hello-multicast", d0.vip)
    for lines in collect(procs):
        assert f"{d0.vip} hello-multicast" in lines, lines


def test_small_udp_burst_arrives_intact_and_in_order(lab):
    """Game-sized datagrams back to back: the receive side may hand runs of them to its adapter
    at once; each must come out as sent."""
    d0, d1, _ = mesh(lab)
    rx = d1.popen(PY, UDPCHECK, "tally", "5579", "6", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert rx.stdout.readline().strip() == "ready"
    d0.exec(PY, UDPCHECK, "burst", d1.vip, "5579", "5000", "100")
    got, in_order, intact = (int(x) for x in rx.communicate(timeout=30)[0].split())
    assert intact and in_order, (got, in_order, intact)
    assert got >= 2500, got


def read_pcap_udp_payloads(path):
    out = []
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return out
    magic = struct.unpack("<I", data[:4])[0]
    end = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    pos = 24
    while pos + 16 <= len(data):
        _, _, incl, _ = struct.unpack(end + "IIII", data[pos:pos + 16])
        pkt = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if len(pkt) < 14 + 20 + 8 or pkt[12:14] != b"\x08\x00":
            continue
        ihl = (pkt[14] & 0x0F) * 4
        if pkt[14 + 9] != 17:
            continue
        out.append(pkt[14 + ihl + 8:])
    return out


def transfer(sender, receiver, host, port, megabytes=50):
    srv = receiver.popen(PY, TCPCHECK, "recv", str(port), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert srv.stdout.readline().strip() == "ready"
    cli = sender.popen(PY, TCPCHECK, "send", host, str(port), str(megabytes), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    return srv, cli


def check_transfers(runs, megabytes=50):
    for srv, cli in runs:
        sent = cli.communicate(timeout=120)
        got = srv.communicate(timeout=120)
        assert cli.returncode == 0 and srv.returncode == 0, f"{sent[1]}\n{got[1]}"
        assert sent[0].split() == got[0].split() and sent[0].split()[0] == str(megabytes << 20), (sent, got)


def test_large_tcp_transfers_arrive_intact_with_offloads(lab):
    d0, d1, _ = mesh(lab)
    for d in (d0, d1):
        assert d.exec(PY, TCPCHECK, "tso", d.iface).stdout.strip() == "1", "segmentation offload is off"
    # Both directions at once, so data and acknowledgements share each path.
    check_transfers([transfer(d0, d1, d1.vip, 5301), transfer(d1, d0, d0.vip, 5302)])
    # IPv6 over the same link (addresses of our own, without duplicate detection).
    v6 = {d0: "fd7a:7a::1", d1: "fd7a:7a::2"}
    try:
        for d, a in v6.items():
            d.exec(meshlab.IP, "-6", "addr", "add", f"{a}/64", "dev", d.iface, "nodad")
        check_transfers([transfer(d0, d1, v6[d1], 5303)])
    finally:
        for d, a in v6.items():
            d.exec(meshlab.IP, "-6", "addr", "del", f"{a}/64", "dev", d.iface, check=False)


def test_tcp_over_a_vlan_on_the_adapter_completes_with_offloads(lab):
    d0, d1, _ = mesh(lab)
    vlan = {d0: "10.199.7.1", d1: "10.199.7.2"}
    try:
        for d, a in vlan.items():
            r = d.exec(meshlab.IP, "link", "add", "link", d.iface, "name", "vl7", "type", "vlan", "id", "7", check=False)
            if r.returncode != 0 and "Unknown device type" in r.stderr:
                pytest.skip("this kernel has no VLAN support (8021q)")
            assert r.returncode == 0, r.stderr
            d.exec(meshlab.IP, "addr", "add", f"{a}/24", "dev", "vl7")
            d.exec(meshlab.IP, "link", "set", "vl7", "up")
        # The VLAN device takes the adapter's segmentation offload, so tagged super-frames come out.
        assert d0.exec(PY, TCPCHECK, "tso", "vl7").stdout.strip() == "1", "no segmentation offload on the VLAN"
        check_transfers([transfer(d0, d1, vlan[d1], 5304, megabytes=20), transfer(d1, d0, vlan[d0], 5305, megabytes=20)],
                        megabytes=20)
        assert d0.count_log("frame\\(s\\) from the adapter") == 0, d0.log()
    finally:
        for d in vlan:
            d.exec(meshlab.IP, "link", "del", "vl7", check=False)


def test_tagged_tcp_super_frame_reaches_the_peer_in_tagged_segments(lab):
    d0, d1, _ = mesh(lab)
    mac1 = d1.exec("cat", f"/sys/class/net/{d1.iface}/address").stdout.strip()
    rcv = d1.popen(PY, VLANFRAMES, "recv", d1.iface, "2", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert rcv.stdout.readline().strip() == "ready"
    digest = d0.exec(PY, VLANFRAMES, "send", d0.iface, mac1, "20").stdout.strip()
    out, err = rcv.communicate(timeout=20)
    assert out.split() == ["20", "7", "20000", digest], (out, err, d0.log()[-2000:])


def replayed_datagrams_delivered(lab, port, text, between=lambda: None, seconds=8):
    """How often d1 got `text` from d0 when d0's captured packets are sent again after `between`."""
    d0, d1 = mesh(lab)[:2]
    pcap = os.path.join(lab.tmp, f"replay{port}.pcap")
    dump = d1.popen("tcpdump", "-i", "eth0", "-U", "-w", pcap, "udp", "dst", "port", str(d1.port),
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    procs = receivers([d1], port, seconds)
    d0.exec(PY, UDPCHECK, "send", "255.255.255.255", str(port), text)
    time.sleep(1.0)
    dump.send_signal(signal.SIGINT)
    dump.wait(timeout=10)
    frames = [p for p in read_pcap_udp_payloads(pcap) if p[:1] == b"\xd1"]
    assert frames, "no peer packet captured"
    between()
    sender = ("import socket,sys\n"
              "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
              "for h in sys.stdin.read().split():\n"
              f"    s.sendto(bytes.fromhex(h),('{d1.addr}',{d1.port}))\n")
    d0.exec(PY, "-c", sender, input="\n".join(p.hex() for p in frames))
    return collect(procs)[0].count(f"{d0.vip} {text}")


def test_replayed_datagram_is_not_delivered_twice(lab):
    assert replayed_datagrams_delivered(lab, 5579, "once-only") == 1


def test_empty_message_and_replayed_presence_do_not_reopen_replays(lab):
    d0, d1 = mesh(lab)[:2]
    with open(os.path.join(d0.dir, "node.id")) as f:
        topic = f"{base_topic(lab)}/p/{f.read().strip()}"
    # What anybody on the broker can keep: d0's retained, sealed presence.
    r = lab.mqtt("mosquitto_sub", "-t", topic, "-C", "1", "-W", "3", "-F", "%x")
    saved = os.path.join(lab.tmp, "presence.bin")
    with open(saved, "wb") as f:
        f.write(bytes.fromhex(r.stdout.strip()))
    left = d1.count_log("peer left: d0")

    def leave_and_come_back():
        # A peer whose path still talks is kept on an empty message: d0 falls silent first.
        d0.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(7)
            lab.mqtt("mosquitto_pub", "-t", topic, "-n")  # unsealed: nobody can tell who sent it
            d1.wait_log("peer left: d0", count=left + 1, timeout=5)
            lab.mqtt("mosquitto_pub", "-t", topic, "-f", saved)
            time.sleep(0.5)
        finally:
            d0.proc.send_signal(signal.SIGCONT)

    assert replayed_datagrams_delivered(lab, 5580, "only-once-again", leave_and_come_back, seconds=20) == 1
    ok, out = d0.ping(d1.vip)  # d0's own session carries on
    assert ok, out


def base_topic(lab):
    trimmed = TOPIC.strip("/")
    for topic, _ in lab.retained(f"{trimmed}/#"):
        parts = topic.split("/")
        if len(parts) >= 3 and parts[-2] == "p":
            return "/".join(parts[:-2])
    raise AssertionError("no retained presence")


def test_garbage_presence_is_logged_and_ignored(lab):
    base = base_topic(lab)
    lab.mqtt("mosquitto_pub", "-t", f"{base}/p/0011223344556677", "-m", "not a sealed presence")
    lab.mqtt("mosquitto_pub", "-t", f"{base}/p/zz", "-m", "bad id")
    lab.mqtt("mosquitto_pub", "-t", f"{base}/p/8899aabbccddeeff", "-s", input="\x00" * 40)
    for d in mesh(lab):
        d.wait_log(r"ignoring presence that does not decrypt with our secret \(0011223344556677\)")
        d.wait_log(r"ignoring presence that does not decrypt with our secret \(8899aabbccddeeff\)")
        assert d.proc.poll() is None
    ok, out = mesh(lab)[0].ping(mesh(lab)[1].vip, count=2)
    assert ok, out


def test_other_secret_sees_nothing_and_is_seen_by_nobody(lab):
    evil = lab.add_device("evil").run("another-secret", TOPIC)
    time.sleep(5)
    assert evil.count_log("peer joined") == 0, evil.log()
    for d in mesh(lab):
        assert d.count_log("peer joined: evil") == 0
    ok, _ = evil.ping(mesh(lab)[0].vip, count=2, timeout=1)
    assert not ok
    evil.stop()


def test_late_joiner_gets_the_retained_presences(lab):
    late = lab.add_device("late").run(SECRET, TOPIC)
    for d in mesh(lab):
        late.wait_log(rf"peer joined: {d.name} {d.vip} ", timeout=10)
        d.wait_log(r"peer joined: late ", timeout=10)
    ok, out = late.ping(mesh(lab)[2].vip, count=2)
    assert ok, out


def test_killed_device_is_dropped_once_its_path_is_silent(lab):
    late = [d for d in lab.devices if d.name == "late"][0]
    late.proc.send_signal(signal.SIGKILL)
    late.proc.wait()
    t0 = time.time()
    # Its will arrives at once; a path heard within the last 6 s keeps it until that silence.
    for d in mesh(lab):
        d.wait_log(r"peer left: late", timeout=10)
    assert time.time() - t0 < 8


def test_broker_restart_reconnects_and_pings_resume(lab):
    before = {d.name: d.count_log(r"MQTT connected") for d in mesh(lab)}
    lab.stop_broker()
    for d in mesh(lab):
        d.wait_log(rf"MQTT {lab.broker_addr}:{lab.broker_port}: ", timeout=10)
    lab.start_broker()
    for d in mesh(lab):
        d.wait_log(r"MQTT connected", count=before[d.name] + 1, timeout=40)
    d0, d1, d2 = mesh(lab)
    for a, b in ((d0, d1), (d1, d2), (d2, d0)):
        ok, out = a.ping(b.vip, count=2)
        assert ok, out
    # presences are back on the fresh broker
    time.sleep(1)
    assert len([t for t, n in lab.retained(f"{TOPIC.strip('/')}/#") if n > 0]) >= 3


def test_stop_removes_addresses_routes_and_presence(lab):
    d0 = mesh(lab)[0]
    base = base_topic(lab)
    rc = d0.stop(signal.SIGINT)
    assert rc == 0, d0.log()
    assert "stopped, system changes reverted" in d0.log()
    addrs = d0.exec(meshlab.IP, "-4", "addr", "show").stdout
    assert d0.vip not in addrs, addrs
    routes = d0.exec(meshlab.IP, "-4", "route", "show", "table", "all").stdout
    assert d0.iface not in routes, routes
    for d in mesh(lab)[1:]:
        d.wait_log(r"peer left: d0", timeout=10)
    mine = [t for t, n in lab.retained(f"{base}/p/#") if n > 0]
    assert len(mine) == 2, mine  # d1 and d2 only
