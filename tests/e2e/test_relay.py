"""Devices behind NATs of the lab meet over coturn: the engine's STUN, NAT check and relay."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from punchpair import transfer_intact, wait_ping  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SECRET = "relay-secret-5c1d"
TOPIC = "relay/room"


@pytest.fixture
def lab():
    lab = meshlab.nat_lab()
    try:
        lab.start_broker()
        yield lab
    finally:
        lab.close()


def test_symmetric_devices_talk_through_the_relay(lab):
    lab.start_coturn()
    a = lab.add_device("a", nat="random")
    b = lab.add_device("b", nat="random")
    a.run(SECRET, TOPIC)
    b.run(SECRET, TOPIC, user="bob")
    for d in (a, b):
        d.wait_log(r"STUN: public address 198\.51\.100\.\d+:\d+")
        d.wait_log(r"TURN: relay allocated 203\.0\.113\.1:\d+")
        d.wait_log("NAT check: endpoint-dependent .* unpredictable ports")
    assert wait_ping(a, b) and wait_ping(b, a)
    transfer_intact(a, b)
    # Nothing was measured: no step is stored.
    assert not os.path.exists(os.path.join(a.dir, "nat.state")) or \
        open(os.path.join(a.dir, "nat.state")).read().endswith(" 0\n")


def test_sequential_nat_measures_and_stores_its_step(lab):
    lab.start_coturn()
    a = lab.add_device("a", nat="sequential")
    a.run(SECRET, TOPIC)
    a.wait_log(r"NAT check: endpoint-dependent .* sequential, step \+1 \(predictable\)")
    with open(os.path.join(a.dir, "nat.state")) as f:
        assert f.read() == "198.51.100.1 1\n"


def test_one_answering_server_keeps_the_stored_step(lab):
    lab.start_coturn()
    a = lab.add_device("a", nat="sequential")
    lab.block(a, ["203.0.113.2", "203.0.113.3"])
    with open(os.path.join(a.dir, "nat.state"), "w") as f:
        f.write("198.51.100.1 3\n")
    a.run(SECRET, TOPIC)
    a.wait_log(r"NAT check: only 1 of 3 STUN servers answered; cannot classify \(add servers to nat_check\)")
    with open(os.path.join(a.dir, "nat.state")) as f:
        assert f.read() == "198.51.100.1 3\n"


def relay_lines(d):
    return [l for l in d.log().splitlines() if "TURN: relay allocated" in l]


def test_refused_allocations_leave_the_device_running(lab):
    lab.start_coturn(["--user-quota=1"])
    a = lab.add_device("a", nat="random")
    b = lab.add_device("b", nat="random")
    c = lab.add_device("c", nat="random")
    a.run(SECRET, TOPIC)
    a.wait_log("TURN: relay allocated 203.0.113.1:")
    b.run(SECRET, TOPIC)  # alice again: over her quota
    c.run(SECRET, TOPIC, password="wrong")
    b.wait_log("TURN: allocation refused \\(error 486\\) \u2014 relay disabled, direct only")
    c.wait_log("TURN: allocation refused \\(error 401\\) \u2014 relay disabled, direct only")
    for d in (b, c):
        d.wait_log("NAT check: ")
        assert d.proc.poll() is None
        assert d.count_log("allocation refused") == 1


def test_denied_peer_keeps_the_allocation(lab):
    # b's NAT is sequential, so b announces a step and a binds b's public address too; the
    # server refuses that one peer.
    lab.start_coturn(["--denied-peer-ip=198.51.100.2"])
    a = lab.add_device("a", nat="random")
    b = lab.add_device("b", nat="sequential")
    a.run(SECRET, TOPIC)
    b.run(SECRET, TOPIC, user="bob")
    a.wait_log("TURN: request 0x9 failed with 403", timeout=30)
    assert wait_ping(a, b)
    time.sleep(5)  # a few channel-refresh rounds later
    assert a.count_log("TURN: request 0x9 failed with 403") == 1
    assert a.count_log("allocation lost") == 0
    assert len(relay_lines(a)) == 1


def test_restarted_peer_does_not_move_the_others_relay(lab):
    lab.start_coturn()
    a = lab.add_device("a", nat="random")
    b = lab.add_device("b", nat="sequential")
    a.run(SECRET, TOPIC)
    b.run(SECRET, TOPIC, user="bob")
    assert wait_ping(a, b)
    b.stop()
    b.run(SECRET, TOPIC, user="bob")
    # From b: its new adapter's address is not in a's neighbour cache yet.
    assert wait_ping(b, a, timeout=30)
    assert len(relay_lines(a)) == 1
    assert a.count_log("allocation lost") == 0
