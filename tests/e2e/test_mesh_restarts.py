"""Peers that met keep talking while the broker restarts, and a restarted device is reachable at once.

A broker stopped cleanly first publishes every client's will (an empty presence for every
device); a restarted Linux device makes its adapter anew, which must keep its MAC.
"""
import os
import re
import signal
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SECRET = "restarts-secret-51c2"
TOPIC = "/e2e/restarts/"


@pytest.fixture(scope="module")
def lab():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        for name in ("r0", "r1", "r2"):
            lab.add_device(name).run(SECRET, TOPIC)
        for d in lab.devices:
            for other in lab.devices:
                if other is not d:
                    d.wait_log(rf"peer joined: {other.name} ", timeout=20)
        for d in lab.devices:
            for other in lab.devices:
                if other is not d:
                    assert wait_ping(d, other.vip, 10), f"{d.name} cannot ping {other.name}"
        yield lab
    finally:
        lab.close()


def wait_ping(dev, vip, seconds):
    """Seconds until one ping is answered (20 a second), None when none is within `seconds`."""
    t0 = time.time()
    while time.time() - t0 < seconds:
        r = dev.exec("ping", "-c", "1", "-W", "0.05", vip, check=False)
        if r.returncode == 0:
            return time.time() - t0
        time.sleep(0.05)
    return None


def test_peers_keep_talking_while_the_broker_is_stopped(lab):
    r0, r1, _ = lab.devices
    pinger = r0.popen("ping", "-i", "0.1", "-c", "200", "-W", "1", r1.vip, stdout=meshlab.subprocess.PIPE,
                      stderr=meshlab.subprocess.STDOUT, text=True)
    time.sleep(2)
    left = {d.name: d.count_log("peer left") for d in lab.devices}
    lab.stop_broker()  # SIGTERM: mosquitto publishes every client's will first
    time.sleep(12)
    lab.start_broker()
    out = pinger.communicate(timeout=60)[0]
    m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
    assert m, out
    lost = int(m.group(1)) - int(m.group(2))
    assert lost <= 2, out
    for d in lab.devices:
        assert d.count_log("peer left") == left[d.name], d.log()[-2000:]


def test_restarted_device_is_reachable_within_seconds_of_mqtt_connected(lab):
    r0, r1, r2 = lab.devices
    mac = r2.mac()
    # r1's ARP cache holds a MAC that r2 no longer has: r2's announcement must correct it.
    r1.exec(meshlab.IP, "neigh", "replace", r2.vip, "lladdr", "02:00:5e:00:53:99", "dev", r1.iface, "nud", "stale")
    connected = r2.count_log(r"MQTT connected")
    r2.proc.send_signal(signal.SIGKILL)
    r2.proc.wait()
    time.sleep(1)
    r2.rerun()
    r2.wait_log(r"MQTT connected", count=connected + 1, timeout=20)
    t0 = time.time()
    assert r2.mac() == mac
    took = wait_ping(r0, r2.vip, 10)
    assert took is not None and took < 5, f"r0 reached r2 after {took} s\n{r0.log()[-2000:]}"
    while time.time() - t0 < 5:
        neigh = r1.exec(meshlab.IP, "neigh", "show", r2.vip, "dev", r1.iface).stdout
        if mac in neigh:
            break
        time.sleep(0.1)
    assert mac in neigh, neigh
