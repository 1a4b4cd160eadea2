"""The frame-carrying scenarios again with the batched packet path switched off, one frame per
adapter read and no answers taken by the receive side, so both paths stay working."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

from test_network import SECRET, TOPIC  # noqa: E402
from test_network import test_devices_see_each_other  # noqa: E402,F401
from test_network import test_every_pair_pings  # noqa: E402,F401
from test_network import test_broadcast_reaches_every_other_device  # noqa: E402,F401
from test_network import test_multicast_reaches_every_other_device  # noqa: E402,F401
from test_network import test_small_udp_burst_arrives_intact_and_in_order  # noqa: E402,F401
from test_network import test_large_tcp_transfers_arrive_intact_with_offloads  # noqa: E402,F401


@pytest.fixture(scope="module")
def lab():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        for name in ("p0", "p1", "p2"):
            lab.add_device(name).run(SECRET, TOPIC, env={"TOVMIRA_PACKET_BATCH": "off"})
        yield lab
    finally:
        lab.close()
