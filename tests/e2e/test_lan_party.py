"""A LAN party on a switch without a router: no namespace has a default route. The devices
announce their interfaces' addresses and meet directly."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from meshlab import IP  # noqa: E402
from punchpair import log_time, wait_ping  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SECRET = "lan-party-secret-7e20"
TOPIC = "lanparty/room"


@pytest.fixture
def lab():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        yield lab
    finally:
        lab.close()


def test_devices_without_a_route_meet_directly(lab):
    a = lab.add_device("a")
    b = lab.add_device("b")
    for d in (a, b):
        d.exec(IP, "route", "del", "default")
        assert "default" not in d.exec(IP, "route", "show").stdout
    assert "default" not in lab.br(IP, "route", "show").stdout
    a.run(SECRET, TOPIC)
    b.run(SECRET, TOPIC)
    met = {}
    for d, other in ((a, b), (b, a)):
        joined = d.wait_log(rf"peer joined: {other.name} ")
        direct = d.wait_log(rf"peer {other.name}: direct path {other.addr}:{other.port}", timeout=20)
        met[d.name] = log_time(direct) - log_time(joined)
    print(f"joined to direct path: a {met['a']:.0f} s, b {met['b']:.0f} s")
    assert max(met.values()) <= 5, met
    assert wait_ping(a, b, timeout=5) and wait_ping(b, a, timeout=5)
    ok, out = a.ping(b.vip, count=10, timeout=2)
    print(f"pings a -> b: {out.strip().splitlines()[-2] if out.strip() else out}")
    assert ok and " 0% packet loss" in out, out
    for d in (a, b):
        # Nobody spoke of a relay it does not have.
        assert "using the relay" not in d.log(), d.log()
