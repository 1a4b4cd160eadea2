"""Server names that resolve late, or never: the network starts at once, says what it waits for,
and takes up TURN and the NAT check when the names come."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from ctl import b64, fields  # noqa: E402
from natlab import DEAD_DNS, SERVERS, STUN_PORT  # noqa: E402
from punchpair import SECRET, TOPIC, wait_ping  # noqa: E402
from test_relay import lab  # noqa: E402,F401

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

NAMES = {"turn.lab": SERVERS[0], "check2.lab": SERVERS[1], "check3.lab": SERVERS[2], "stun.lab": SERVERS[0]}


def by_name(stun="stun.lab"):
    return ["--stun", f"{stun}:{STUN_PORT}", "--nat_check", f"check2.lab:{STUN_PORT},check3.lab:{STUN_PORT}",
            "--turn", f"turn.lab:{STUN_PORT}", "--stun_user", "alice", "--stun_pass", "pwA"]


def timed_run(d, extra):
    t0 = time.time()
    d.run(SECRET, TOPIC, stun=False, turn=False, extra=extra)
    return time.time() - t0


def test_turn_and_check_names_that_resolve_20_s_late(lab):
    lab.start_coturn()
    a = lab.add_device("a", nat="random")
    b = lab.add_device("b", nat="random")
    a.names()  # no name resolves yet, and the name server refuses
    t0 = time.time()
    assert timed_run(a, by_name(stun=SERVERS[0])) < 2, a.log()
    b.run(SECRET, TOPIC, user="bob")
    a.wait_log("cannot resolve turn.lab")
    a.wait_log("cannot resolve check2.lab")
    assert a.count_log("TURN: relay allocated") == 0
    assert a.count_log("NAT check:") == 0
    time.sleep(max(0.0, t0 + 20 - time.time()))
    a.names("".join(f"{ip} {name}\n" for name, ip in NAMES.items()))
    resolved = time.time()
    a.wait_log(r"TURN: relay allocated 203\.0\.113\.1:\d+", timeout=30)
    a.wait_log("NAT check: endpoint-dependent .* unpredictable ports", timeout=30)
    assert wait_ping(a, b, timeout=max(1.0, resolved + 30 - time.time())), a.log() + b.log()
    assert wait_ping(b, a, timeout=5)


def test_nothing_resolves_and_the_name_server_never_answers(lab):
    a = lab.add_device("a", nat="port-restricted")
    b = lab.add_device_behind("b", a)
    for d in (a, b):
        d.names(dns=DEAD_DNS)
        assert timed_run(d, by_name()) < 2, d.log()
    assert wait_ping(a, b, timeout=20) and wait_ping(b, a, timeout=5)
    a.wait_log("cannot resolve STUN server stun.lab:3478", timeout=20)
    # A stop while a lookup hangs ends within its bound.
    t0 = time.time()
    assert a.stop(timeout=10) == 0, a.log()
    assert time.time() - t0 < 5
    assert "stopped, system changes reverted" in a.log()


def test_status_says_which_name_it_waits_for(lab):
    lab.start_coturn()
    d = lab.add_device("d", nat="random")
    d.names()
    d.daemon()
    text = d.settings(SECRET, TOPIC, stun=f"{SERVERS[0]}:{STUN_PORT}", nat_check="off", turn=f"turn.lab:{STUN_PORT}",
                      stun_user="alice", stun_pass="pwA")
    assert d.request("setcfg", b64(text)) == "OK"
    assert d.request("start") == "OK"
    end = time.time() + 15
    while fields(d.request("status")).get("error") != "cannot resolve turn.lab:3478" and time.time() < end:
        time.sleep(0.2)
    st = fields(d.request("status"))
    assert st.get("error") == "cannot resolve turn.lab:3478", st
    assert st["relay"] == ""
    d.names(f"{SERVERS[0]} turn.lab\n")
    end = time.time() + 30
    while fields(d.request("status"))["relay"] == "" and time.time() < end:
        time.sleep(0.2)
    st = fields(d.request("status"))
    assert st["relay"].startswith("203.0.113.1:") and st["error"] == "", st
