"""Anyone on the broker, without the secret: one who empties every presence at once, one who
connects with the devices' guessable client ids, and one who replays a saved presence.

Figures are printed (pytest -s shows them): seconds for two new devices to meet, pings lost.
"""
import os
import re
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

OUTSIDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "outsider.py")


@pytest.fixture
def lab():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        yield lab
    finally:
        lab.close()


def outsider(lab, *args):
    return subprocess.Popen([meshlab.IP, "netns", "exec", lab.br_ns, "/usr/bin/python3", OUTSIDER, args[0],
                             lab.broker_addr, str(lab.broker_port), *args[1:]],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def ping_once(dev, vip, wait="0.2"):
    return dev.exec("ping", "-c", "1", "-W", wait, vip, check=False).returncode == 0


def wait_meet(a, b, seconds):
    """Seconds until each device answers the other's ping; None when not within `seconds`."""
    t0 = time.time()
    while time.time() - t0 < seconds:
        if a.vip and b.vip and ping_once(a, b.vip) and ping_once(b, a.vip):
            return time.time() - t0
        time.sleep(0.1)
    return None


def device_ids(lab, n):
    """The device id of each presence topic retained on the broker, once there are n."""
    end = time.time() + 10
    while time.time() < end:
        ids = sorted({t.rsplit("/", 1)[1] for t, size in lab.retained("#") if "/p/" in t and size > 0})
        if len(ids) >= n:
            return ids
        time.sleep(0.2)
    raise AssertionError(f"not {n} presences retained: {lab.retained('#')}")


def test_devices_meet_while_an_outsider_empties_every_presence(lab):
    blanker = outsider(lab, "blank", "40")
    time.sleep(1)
    a, b = lab.add_device("e0"), lab.add_device("e1")
    t0 = time.time()
    a.run("blank-secret-7d1", "/e2e/blank/")
    b.run("blank-secret-7d1", "/e2e/blank/")
    took = wait_meet(a, b, 30)
    print(f"\nmet after {took} s (from the first start {time.time() - t0:.1f} s) under the blanking outsider")
    assert took is not None and took < 10, a.log()[-3000:] + b.log()[-3000:]
    # They stay peers, and each keeps putting its presence back (one line a minute at most).
    pinger = a.popen("ping", "-i", "0.2", "-c", "50", "-W", "1", b.vip, stdout=subprocess.PIPE,
                     stderr=subprocess.STDOUT, text=True)
    out = pinger.communicate(timeout=60)[0]
    m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
    assert m, out
    print(f"pings lost under the blanking outsider: {int(m.group(1)) - int(m.group(2))} of {m.group(1)}")
    assert int(m.group(1)) - int(m.group(2)) <= 2, out
    for d in (a, b):
        n = d.count_log("our presence was emptied on the broker")
        assert n == 1, d.log()[-3000:]
        assert d.count_log("peer left") == 0, d.log()[-3000:]
    blanker.kill()
    blanker.wait()


def test_an_outsider_with_the_old_client_ids_knocks_nobody_off(lab):
    devs = [lab.add_device(f"k{i}") for i in range(2)]
    for d in devs:
        d.run("clientid-secret-42a", "/e2e/clientid/")
    assert wait_meet(devs[0], devs[1], 20) is not None
    ids = device_ids(lab, 2)
    closed = [d.count_log("MQTT: ") for d in devs]
    attacker = outsider(lab, "takeover", "25", *[f"zel-{i}" for i in ids])
    lost = sent = 0
    end = time.time() + 25
    while time.time() < end:
        for x, y in ((devs[0], devs[1]), (devs[1], devs[0])):
            sent += 1
            if not ping_once(x, y.vip, "1"):
                lost += 1
        time.sleep(0.3)
    accepted = attacker.communicate(timeout=30)[0].strip()
    taken = [d.count_log("MQTT: ") - c for d, c in zip(devs, closed)]
    print(f"\noutsider {accepted}; broker sessions of the devices closed: {taken}; pings lost {lost} of {sent}")
    assert taken == [0, 0], [d.log()[-2000:] for d in devs]
    assert lost <= 1
    assert wait_meet(devs[0], devs[1], 3) is not None


def test_a_restarted_device_is_reached_within_5_s(lab):
    a, b = lab.add_device("s0"), lab.add_device("s1")
    for d in (a, b):
        d.run("restart-secret-19f", "/e2e/restartid/")
    assert wait_meet(a, b, 20) is not None
    connected = b.count_log("MQTT connected")
    # It dies without a word to the broker (as a machine that loses power): the broker keeps
    # its session, and that session's will comes once the broker finds it dead.
    lab.impair(0)
    lab.cut(b)
    b.proc.send_signal(signal.SIGKILL)
    b.proc.wait()
    b.exec("ss", "-K", "dst", lab.broker_addr, check=False)
    lab.cut(b, False)
    b.rerun()
    b.wait_log("MQTT connected", count=connected + 1, timeout=20)
    t0 = time.time()
    while time.time() - t0 < 10 and not ping_once(a, b.vip, "0.1"):
        time.sleep(0.05)
    took = time.time() - t0
    print(f"\nrestarted device reached after {took:.2f} s")
    assert took < 5, a.log()[-3000:]
    # The old session's will empties the new presence: the device puts it back, and its peer
    # keeps it.
    b.wait_log("our presence was emptied on the broker; publishing it again", timeout=60)
    time.sleep(2)
    assert ping_once(a, b.vip, "1")
    assert _id_of(b) in " ".join(t for t, size in lab.retained("#") if size > 0)
    assert a.count_log("peer left: s1") == 0, a.log()[-3000:]


def test_a_replayed_presence_does_not_bring_back_a_device_that_left(lab):
    a, b = lab.add_device("p0"), lab.add_device("p1")
    for d in (a, b):
        d.run("replay-secret-88c", "/e2e/replay/")
    assert wait_meet(a, b, 20) is not None
    device_ids(lab, 2)
    saved = {}
    for t, _ in lab.retained("#"):
        if "/p/" in t:
            r = subprocess.run([meshlab.IP, "netns", "exec", lab.br_ns, "mosquitto_sub", "-h", lab.broker_addr,
                                "-p", str(lab.broker_port), "-t", t, "-C", "1", "-N", "--retained-only", "-W", "2"],
                               capture_output=True, timeout=10)
            saved[t] = r.stdout
    assert len(saved) == 2, saved
    joined = a.count_log(r"peer joined: p1 ")
    assert b.stop() == 0
    a.wait_log(r"peer left: p1", timeout=15)
    b_topic = [t for t in saved if t.endswith(_id_of(b))][0]
    path = os.path.join(lab.tmp, "replay.bin")
    with open(path, "wb") as f:
        f.write(saved[b_topic])
    for _ in range(3):
        lab.mqtt("mosquitto_pub", "-t", b_topic, "-f", path, "-r")
        time.sleep(1)
    time.sleep(2)
    back = a.count_log(r"peer joined: p1 ") - joined
    print(f"\nreplays that brought p1 back: {back} of 3")
    assert back == 0, a.log()[-3000:]


def _id_of(dev):
    with open(os.path.join(dev.dir, "node.id")) as f:
        return f.read().strip().lower()
