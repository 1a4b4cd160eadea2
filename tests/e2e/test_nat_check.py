"""`tovmira nat-check` behind each NAT recipe of the lab, against coturn on three addresses."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SYM = "endpoint-dependent (symmetric) mapping: a different public port per destination ("


@pytest.fixture
def lab():
    lab = meshlab.nat_lab()
    try:
        lab.start_coturn()
        yield lab
    finally:
        lab.close()


def verdict(r):
    assert r.returncode == 0, r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("local UDP port "), r.stdout
    assert len(lines) == 5, r.stdout
    return lines


@pytest.mark.parametrize("nat,expect", [
    ("none", "no NAT: this device has the public address 198.51.100.1"),
    ("full-cone", "endpoint-independent mapping: the same public address 198.51.100.1:50000 for every destination "
                  "(the local port is changed); hole punching can work from this side"),
    ("port-restricted", "(the local port is kept); hole punching can work from this side"),
    ("sequential", "sequential, step +1 (predictable); plain hole punching cannot work from this side"),
    ("random", "unpredictable ports; plain hole punching cannot work from this side"),
    ("pool", "different public IPs per destination (198.51.100.1:"),
])
def test_verdict_per_recipe(lab, nat, expect):
    d = lab.add_device("a", nat=nat)
    lines = verdict(d.nat_check())
    port = lines[0].split()[-1]
    assert lines[1] == f"  {'203.0.113.1:3478':<32} {'203.0.113.1:3478':<22} -> " + lines[1].split(" -> ")[1]
    assert expect in lines[4], lines[4]
    if nat == "port-restricted":
        assert lines[4].startswith(f"endpoint-independent mapping: the same public address 198.51.100.1:{port} ")
    if nat in ("sequential", "random"):
        assert lines[4].startswith(SYM)


def test_small_pool_wraps_on_the_second_run(lab):
    d = lab.add_device("a", nat="sequential4")
    first = verdict(d.nat_check())[4]
    assert "sequential, step +1 (predictable)" in first, first
    second = verdict(d.nat_check())[4]
    assert "sequential, step +1, wrapping around a small port pool (predictable)" in second, second


def test_silent_server_and_too_few_servers(lab):
    d = lab.add_device("a", nat="port-restricted")
    lab.block(d, ["203.0.113.3"])
    lines = verdict(d.nat_check())
    assert lines[3].endswith(" -> no answer"), lines
    assert "(the local port is kept)" in lines[4]
    r = d.nat_check("203.0.113.1:3478,203.0.113.1:3479")  # one address counts once
    assert r.returncode == 2
    assert r.stderr == ("looking up 203.0.113.1:3478, 203.0.113.1:3479\n"
                        "need STUN servers on at least two different IPs (stun + nat_check)\n")
    # Without an argument the saved settings decide: nat_check off gives no servers.
    with open(os.path.join(d.dir, "config.ini"), "w") as f:
        f.write("[network]\nstun=203.0.113.1:3478\nnat_check=off\n")
    r = d.nat_check(servers="")
    assert r.returncode == 2, r.stdout + r.stderr
