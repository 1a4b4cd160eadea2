"""The relay over time: a granted lifetime of 60 s, nonces going stale every 30 s, and a coturn
restart that loses the allocation. Its own file so it runs beside the other relay scenarios."""
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from test_relay import SECRET, TOPIC, lab, relay_lines, wait_ping  # noqa: E402,F401

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)


def test_short_lifetime_stale_nonce_and_server_restart(lab):
    lab.start_coturn(["--max-allocate-lifetime=60", "--stale-nonce=30"])
    a = lab.add_device("a", nat="random")
    b = lab.add_device("b", nat="random")
    a.run(SECRET, TOPIC)
    b.run(SECRET, TOPIC, user="bob")
    assert wait_ping(a, b)
    # Past the granted 60 s and two stale nonces the relay is still the first one.
    time.sleep(70)
    assert wait_ping(a, b, timeout=5) and wait_ping(b, a, timeout=5)
    for d in (a, b):
        assert len(relay_lines(d)) == 1, d.log()
        assert d.count_log("allocation lost") == 0
    lab.restart_coturn()
    a.wait_log(r"TURN: relay allocation lost \(request 0x4 failed with 437\); allocating a new one", timeout=40)
    a.wait_log("TURN: relay allocated", count=2, timeout=15)
    assert wait_ping(a, b, timeout=30)
