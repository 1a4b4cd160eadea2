"""Pairs of NATs from the lab punch towards each other while traffic flows over coturn."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from punchpair import DIRECT, PAIRS, RELAY, SECRET, TOPIC, outcome, start_pair, transfer_intact, wait_ping  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)


@pytest.fixture
def lab():
    lab = meshlab.nat_lab()
    try:
        lab.start_broker()
        yield lab
    finally:
        lab.close()


@pytest.mark.parametrize("nat_a,nat_b,expect", [p for p in PAIRS if p[2] != "relay"],
                         ids=[f"{p[0]}-{p[1]}" for p in PAIRS if p[2] != "relay"])
def test_pair(lab, nat_a, nat_b, expect):
    check_pair(lab, nat_a, nat_b, expect)


def check_pair(lab, nat_a, nat_b, expect):
    a, b = start_pair(lab, nat_a, nat_b)
    outcome(a, b, expect)
    assert wait_ping(a, b) and wait_ping(b, a)
    transfer_intact(a, b)
    transfer_intact(b, a, port=5402)
    (fa, low_a), (fb, low_b) = a.probe_counts(), b.probe_counts()
    assert low_a == 0 and low_b == 0, "a low-TTL probe reached a far router"
    if expect == "direct":
        assert fa > 0 and fb > 0, (fa, fb)
    if expect == "relay":
        assert fa == 0 and fb == 0, (fa, fb)
        assert a.count_log(DIRECT.format("b")) == 0 and b.count_log(DIRECT.format("a")) == 0
    return a, b


def test_cut_direct_path_falls_back_to_the_relay_and_comes_back(lab):
    a, b = start_pair(lab, "port-restricted", "port-restricted")
    outcome(a, b, "direct")
    a.drop_rule(b)
    a.wait_log(r"peer b: direct path lost \(silent [67] s\); using the relay", timeout=15)
    assert wait_ping(a, b, timeout=10)
    a.drop_rule(b, add=False)
    a.wait_log(DIRECT.format("b"), count=2, timeout=30)
    assert wait_ping(a, b)


def test_two_devices_behind_one_router_meet_on_the_lan(lab):
    lab.start_coturn()
    a = lab.add_device("a", nat="port-restricted")
    b = lab.add_device_behind("b", a)
    a.run(SECRET, TOPIC)
    b.run(SECRET, TOPIC, user="bob")
    a.wait_log(r"peer b: direct path 192\.168\.2\.2:4500 \(LAN\)", timeout=20)
    b.wait_log(r"peer a: direct path 192\.168\.1\.2:4500 \(LAN\)", timeout=20)
    assert wait_ping(a, b) and wait_ping(b, a)
