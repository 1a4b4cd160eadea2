"""Two devices behind the lab's NAT routers, punching: shared by the scenarios and bench/nat_bench."""
import os
import re
import subprocess
import time

PY = "/usr/bin/python3"
TCPCHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tcpcheck.py")
SECRET = "punch-secret-9a7e"
TOPIC = "punch/room"

# (NAT of a, NAT of b, what the pair ends with): "direct", "relay", or "flow" (traffic must
# flow, either way).
PAIRS = [
    ("full-cone", "random", "direct"),
    ("port-restricted", "port-restricted", "direct"),
    ("port-restricted", "sequential", "direct"),
    ("port-restricted", "random", "relay"),
    ("random", "sequential", "relay"),
    ("random", "random", "relay"),
    ("sequential", "sequential", "flow"),
]

JOINED = r"peer joined: {} "
DIRECT = r"peer {}: direct path \d+\.\d+\.\d+\.\d+:\d+"
RELAY = r"peer {}: no direct path yet, using the relay; retrying in \d+ s"


def log_time(line):
    """Seconds of a log line's clock."""
    t = time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")
    return time.mktime(t)


def start_pair(lab, nat_a, nat_b):
    lab.start_coturn()
    a = lab.add_device("a", nat=nat_a)
    b = lab.add_device("b", nat=nat_b)
    a.count_probes(b)
    b.count_probes(a)
    a.run(SECRET, TOPIC)
    b.run(SECRET, TOPIC, user="bob")
    return a, b


def wait_ping(a, b, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        ok, _ = a.ping(b.vip, count=1, timeout=1)
        if ok:
            return True
    return False


def ping_ms(a, b, count=5):
    ok, out = a.ping(b.vip, count=count, timeout=2)
    m = re.search(r"= [\d.]+/([\d.]+)/", out)
    return float(m.group(1)) if ok and m else None


def transfer_intact(sender, receiver, megabytes=50, port=5401):
    srv = receiver.popen(PY, TCPCHECK, "recv", str(port), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert srv.stdout.readline().strip() == "ready"
    cli = sender.popen(PY, TCPCHECK, "send", receiver.vip, str(port), str(megabytes), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True)
    sent = cli.communicate(timeout=120)
    got = srv.communicate(timeout=120)
    assert cli.returncode == 0 and srv.returncode == 0, f"{sent[1]}\n{got[1]}"
    assert sent[0].split() == got[0].split() and sent[0].split()[0] == str(megabytes << 20), (sent, got)


def outcome(a, b, expect, timeout=45):
    """Waits for the pair's end; the seconds from the later 'peer joined' to it."""
    pattern = DIRECT if expect == "direct" else RELAY
    if expect == "flow":
        pattern = r"peer {}: (direct path|no direct path yet)"
    ends = [a.wait_log(pattern.format("b"), timeout=timeout), b.wait_log(pattern.format("a"), timeout=timeout)]
    joined = [a.wait_log(JOINED.format("b")), b.wait_log(JOINED.format("a"))]
    return max(0.0, min(log_time(x) for x in ends) - max(log_time(x) for x in joined))
