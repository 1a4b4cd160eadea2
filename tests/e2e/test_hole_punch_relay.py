"""Pairs of NATs that cannot punch end on the relay after one round, with nothing forwarded."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from punchpair import PAIRS, RELAY  # noqa: E402
from test_hole_punch import check_pair, lab  # noqa: E402,F401

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

RELAY_PAIRS = [p for p in PAIRS if p[2] == "relay"]


@pytest.mark.parametrize("nat_a,nat_b,expect", RELAY_PAIRS, ids=[f"{p[0]}-{p[1]}" for p in RELAY_PAIRS])
def test_pair(lab, nat_a, nat_b, expect):  # noqa: F811
    a, b = check_pair(lab, nat_a, nat_b, expect)
    if nat_b == "sequential":
        # b ran the prime towards a peer without a step: its line says why the round failed.
        assert b.count_log(RELAY.format("a") + r" \(.+\)$") >= 1, b.log()
