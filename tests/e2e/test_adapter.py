"""The virtual adapter and the host set-up in network namespaces: frames both ways, the in-use
path, the set-up's address, MTU, routes and firewall tables, and their revert."""
import os
import re
import signal
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from netns import Topology, kill, require_root, wait_for_line, err_text  # noqa: E402

require_root()

BIN = os.environ.get("TOVMIRA_BIN", "build/linux/tovmira")
PROBE = os.environ.get("TOVMIRA_TAP_PROBE", str(Path(BIN).with_name("tovmira_tap_probe")))
NFT = "/usr/sbin/nft"


@pytest.fixture
def ns():
    with Topology() as topo:
        yield topo.namespace("tap")


def tables(ns):
    return ns.run([NFT, "list", "tables"]).stdout


def routes(ns):
    return ns.ip("route", "show").stdout


def configured(ns, broadcast="1"):
    p = ns.popen([PROBE, "configure", "zel0", "10.77.1.2/16", "10.77.0.0/16", "1400", broadcast])
    wait_for_line(p, "configured")
    return p


def test_reads_arp_request_and_written_reply_reaches_the_neighbour_table(ns):
    p = ns.popen([PROBE, "arp", "zel0", "10.77.1.1/16", "02:00:00:00:00:02"])
    wait_for_line(p, "address-set")
    # Any packet toward the neighbour makes the kernel ask for its MAC on the adapter.
    ns.run([sys.executable, "-c",
            "import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.sendto(b'x', ('10.77.1.2', 9))"])
    line = wait_for_line(p, "arp-request")
    assert line == "arp-request who-has 10.77.1.2 tell 10.77.1.1"
    wait_for_line(p, "arp-reply-sent")
    deadline = time.monotonic() + 5
    neigh = ""
    while time.monotonic() < deadline:
        neigh = ns.ip("neigh", "show", "10.77.1.2", "dev", "zel0").stdout
        if "lladdr 02:00:00:00:00:02" in neigh:
            break
        time.sleep(0.1)
    assert "lladdr 02:00:00:00:00:02" in neigh
    p.stdin.close()
    assert p.wait(timeout=10) == 0


def test_second_opener_is_told_another_tovmira_holds_it(ns):
    first = ns.popen([PROBE, "open", "zel0"])
    opened = wait_for_line(first, "opened")
    assert re.fullmatch(r"opened zel0 [0-9a-f]{12}", opened)
    assert (ns.data_dir / "tap.guid").read_text() == "zel0"
    second = ns.run([PROBE, "open", "zel0"], check=False)
    assert second.returncode == 1
    # The adapter it would take is held: another device of this machine, not a full machine.
    assert second.stdout.strip() == ("error: another tovmira runs a network here on zel0: stop it first, or give this "
                                     "device an adapter of its own (tovmira set iface=<name>)")
    link = ns.ip("link", "show", "zel0").stdout
    assert "UP" in link
    first.stdin.close()
    first.wait(timeout=10)
    # The interface goes with its only holder.
    assert ns.ip("link", "show", "zel0", check=False).returncode != 0


def test_idle_read_times_out_and_a_removed_interface_fails_reads(ns):
    ns.run(["sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"])  # no frames of its own
    p = ns.popen([PROBE, "wait", "zel0"])
    line = wait_for_line(p, "timeout")
    _, n, ms = line.split()
    assert n == "0" and 250 <= int(ms) <= 1000
    wait_for_line(p, "waiting")
    ns.ip("link", "del", "zel0")
    err = wait_for_line(p, "read-error")
    assert len(err) > len("read-error ")
    assert p.wait(timeout=10) == 0


def test_configure_then_revert_removes_every_change(ns):
    p = configured(ns)
    addr = ns.ip("-4", "addr", "show", "dev", "zel0").stdout
    assert "inet 10.77.1.2/16 metric 1 brd 10.77.255.255" in addr
    assert "mtu 1400" in ns.ip("link", "show", "zel0").stdout
    r = routes(ns)
    assert "255.255.255.255 dev zel0 scope link metric 1" in r
    assert "224.0.0.0/4 dev zel0 scope link metric 1" in r
    t = tables(ns)
    assert "table inet tovmira_lan" in t and "table inet tovmira_core" in t
    assert "ip saddr 10.77.0.0/16 accept" in ns.run([NFT, "list", "table", "inet", "tovmira_lan"]).stdout
    state = (ns.data_dir / "revert.state").read_text().splitlines()
    assert len(state) == 5
    assert re.fullmatch(r"/(usr/)?s?bin/ip\taddr\tchange\t10\.77\.1\.2/16\tdev\t<<if:zel0>>\tmetric\t0", state[0])
    assert [line.split("\t")[1:3] for line in state[1:]] == [
        ["delete", "table"], ["delete", "table"], ["route", "del"], ["route", "del"]]
    assert oct((ns.data_dir / "revert.state").stat().st_mode & 0o777) == "0o600"

    r = ns.run([BIN, "revert"])
    assert r.stdout == "undid 5 system changes\n"
    assert not (ns.data_dir / "revert.state").exists()
    assert ns.run([BIN, "revert"]).stdout == "nothing to revert\n"
    assert "tovmira" not in tables(ns)
    r = routes(ns)
    assert "255.255.255.255" not in r and "224.0.0.0/4" not in r
    assert "10.77.0.0/16 dev zel0 proto kernel scope link src 10.77.1.2 \n" in r  # metric back to 0
    p.stdin.close()
    p.wait(timeout=10)
    # Address and MTU go with the adapter.
    assert ns.ip("link", "show", "zel0", check=False).returncode != 0


def test_without_games_broadcast_no_routes(ns):
    p = configured(ns, broadcast="0")
    r = routes(ns)
    assert "255.255.255.255" not in r and "224.0.0.0/4" not in r
    assert len((ns.data_dir / "revert.state").read_text().splitlines()) == 3
    p.stdin.close()
    p.wait(timeout=10)


def test_killed_run_leaves_revert_state_that_revert_undoes(ns):
    p = configured(ns)
    kill(p, signal.SIGKILL)
    assert (ns.data_dir / "revert.state").exists()
    assert "tovmira_lan" in tables(ns)  # outlives the process
    r = ns.run([BIN, "revert"])
    assert r.returncode == 0
    assert not (ns.data_dir / "revert.state").exists()
    assert "tovmira" not in tables(ns)
    assert "255.255.255.255" not in routes(ns)
    # A new start after the crash reverts first and sets up again without duplicates.
    p2 = configured(ns)
    assert tables(ns).count("tovmira_lan") == 1
    p2.stdin.close()
    p2.wait(timeout=10)


PLANTED = "/usr/sbin/nft\tdelete\ttable\tinet\ttovmira_lan\n"


@pytest.mark.parametrize("owner,mode,reason", [
    (65534, 0o600, "belongs to another user"),
    (0, 0o666, "may be written by group or others"),
    (0, 0o620, "may be written by group or others"),
])
def test_planted_revert_state_is_refused_and_kept(ns, owner, mode, reason):
    ns.run([NFT, "add", "table", "inet", "tovmira_lan"])
    path = ns.data_dir / "revert.state"
    path.write_text(PLANTED)
    os.chown(path, owner, owner)
    os.chmod(path, mode)
    r = ns.run([BIN, "revert"])
    assert r.returncode == 0
    assert reason in r.stderr
    assert path.read_text() == PLANTED
    assert "tovmira_lan" in tables(ns)


def test_revert_runs_only_lines_of_its_own_shape(ns, tmp_path):
    marker = tmp_path / "ran"
    ns.run([NFT, "add", "table", "inet", "tovmira_lan"])
    path = ns.data_dir / "revert.state"
    path.write_text(f"/usr/bin/touch\t{marker}\n/usr/sbin/ip\tnetns\texec\tx\t/usr/bin/touch\t{marker}\n" + PLANTED)
    os.chmod(path, 0o600)
    ns.run([BIN, "revert"])
    assert not marker.exists()
    assert not path.exists()
    assert "tovmira_lan" not in tables(ns)


def test_other_adapters_and_tap_check(ns):
    ns.ip("tuntap", "add", "tun7", "mode", "tun")
    ns.ip("tuntap", "add", "ztabc12", "mode", "tap")
    ns.ip("link", "add", "br7", "type", "bridge")
    ns.ip("link", "add", "vetha", "type", "veth", "peer", "name", "vethb")
    out = ns.run([PROBE, "others", "zel0"]).stdout.splitlines()
    assert out[-1] == "done"
    assert 'other: VPN (tun) adapter "tun7" (tun7 TUN device)' in out
    assert 'other: ZeroTier adapter "ztabc12" (ztabc12 TAP device)' in out
    assert 'other: network bridge "br7" (br7 Linux bridge)' in out
    assert not any("veth" in line for line in out)
    # A persistent TAP is an installed adapter; without one the iface can still be made.
    assert ns.run([BIN, "tap-check"], check=False).returncode == 0
    ns.ip("link", "del", "ztabc12")
    r = ns.run([BIN, "tap-check"], check=False)
    assert r.returncode == 0 and r.stdout == "" and r.stderr == ""
