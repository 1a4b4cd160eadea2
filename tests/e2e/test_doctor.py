"""`tovmira doctor` in namespaces: without a daemon, connected with a peer, against a daemon of
another data folder, with other adapters beside it, and as an unprivileged user with and without
the tovmira group. Lines, summary and exit code."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from ctl import b64, fields, wait_state  # noqa: E402
from punchpair import log_time  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SECRET = "e2e-doctor-secret-3"
TOPIC = "/e2e/doctor/"
VERSION = "0.1.30"


def quiet_settings(folder):
    """No STUN servers: the report never reaches out of the lab."""
    with open(os.path.join(folder, "config.ini"), "w") as f:
        f.write("[network]\nstun=off\nnat_check=off\n")


NOT_CONFIGURED = ("no network configured: missing setting secret: make a secret with `tovmira gen-secret` and save it "
                  "with `tovmira set secret=<it>`, or join a network with `tovmira join <code>`")


def nat_verdict(out):
    """The NAT section's verdict line, after what it looked up and asked."""
    lines = out.splitlines()
    rest = lines[lines.index("NAT (this network):") + 1:]
    return next(l for l in rest if not l.startswith(("  --  looking up ", "  --  asking ", "  --  cannot resolve ")))


def doctor(dev, data_dir=None, prefix=(), exe=None):
    env = dict(os.environ, TOVMIRA_DIR=data_dir or dev.dir)
    r = dev.exec(*prefix, exe or meshlab.tovmira_bin(), "doctor", check=False, env=env, timeout=60)
    return r.returncode, r.stdout


@pytest.fixture(scope="module")
def lab():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        for name in ("d0", "d1"):
            d = lab.add_device(name).daemon()
            assert d.request("setcfg", b64(d.settings(SECRET, TOPIC))) == "OK"
            assert d.request("start") == "OK"
        for d in lab.devices:
            wait_state(d, "connected")
        quiet_settings(lab.add_device("d2").dir)  # no daemon
        yield lab
    finally:
        lab.close()


def test_without_a_daemon(lab):
    d = lab.devices[2]
    code, out = doctor(d)
    lines = out.splitlines()
    assert lines[0] == f"Tovmira VPN Rera {VERSION} (linux/x86_64)"
    assert lines[1] == "settings:"
    assert lines[2] == f"  !!  {d.dir}/config.ini: {NOT_CONFIGURED}"
    assert "  --  daemon: nothing answers on 127.0.0.1:47820 (Connection refused) (not running?)" in lines
    assert "peers:" not in lines
    assert lines[-1] == "1 thing(s) to look at" and code == 1


def test_connected_with_a_peer(lab):
    d0 = lab.devices[0]
    end = time.time() + 15
    while d0.request("peers") == "" and time.time() < end:
        time.sleep(0.2)
    code, out = doctor(d0)
    lines = out.splitlines()
    assert lines[2] == (f"  ok  {d0.dir}/config.ini (topic {TOPIC}, port_mapping false, autoconnect false)")
    assert "service:" in lines and "  ok  no second unit/service or stray instance" in lines
    assert f"  ok  daemon {VERSION}: connected" in lines
    assert any(l.startswith("        ip      10.") for l in lines)
    i = lines.index("peers:")
    assert lines[i + 1].startswith("  ok  d1 ") and lines[i + 1].endswith(f" ms  {VERSION}")
    assert "  ok  no other VPN/overlay adapter or bridge" in lines, out
    assert "  --  skipped (needs STUN servers on two different IPs: stun + nat_check)" in lines
    assert lines[-1] == "all good" and code == 0, out


def test_daemon_of_another_data_folder(lab):
    d0 = lab.devices[0]
    other = tempfile.mkdtemp(dir=lab.tmp)
    quiet_settings(other)
    code, out = doctor(d0, data_dir=other)
    lines = out.splitlines()
    assert ("  !!  the control port is answered by a daemon with another token (ERR bad token): a second copy "
            "with its own data folder?") in lines
    assert "peers:" not in lines
    # The running network's adapter is not this folder's own.
    assert any(l.startswith("  !!  ") and d0.iface in l for l in lines), out
    assert lines[-1] == "3 thing(s) to look at" and code == 1


def test_other_adapters(lab):
    d0 = lab.devices[0]
    d0.exec(meshlab.IP, "tuntap", "add", "mode", "tap", "name", "tapx9")
    wg = d0.popen("/usr/bin/wireguard-go", "-f", "wg9", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                  env=dict(os.environ, WG_PROCESS_FOREGROUND="1"))
    try:
        end = time.time() + 10
        while d0.exec(meshlab.IP, "link", "show", "wg9", check=False).returncode != 0 and time.time() < end:
            time.sleep(0.1)
        code, out = doctor(d0)
        problems = [l for l in out.splitlines() if "may carry traffic to peers on another path" in l]
        assert len(problems) == 2, out
        assert any("tapx9" in l for l in problems) and any("wg9" in l for l in problems)
        assert out.splitlines()[-1] == "2 thing(s) to look at" and code == 1
    finally:
        wg.send_signal(signal.SIGTERM)
        wg.wait(timeout=10)
        d0.exec(meshlab.IP, "link", "del", "tapx9", check=False)


def test_a_foreground_run_is_reported(lab):
    d = lab.devices[2]
    d.run(SECRET, TOPIC)
    try:
        d.wait_log("peer joined: d0 ")
        time.sleep(1.5)  # the run renews what doctor reads every second
        code, out = doctor(d)
        lines = out.splitlines()
        assert f"  ok  network of a foreground `tovmira run` (pid {d.pid()}): connected" in lines, out
        assert f"  ok  MQTT {lab.broker_addr}:{lab.broker_port}: connected" in lines, out
        assert "  ok  peers: 2, 2 on a direct path" in lines, out
    finally:
        d.stop()
    code, out = doctor(d)
    assert "network of a foreground" not in out and "  --  network: " not in out


def test_a_foreground_run_with_its_broker_stopped():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        d = lab.add_device("r0")
        quiet_settings(d.dir)
        d.run(SECRET, TOPIC)
        d.wait_log("MQTT connected")
        lab.stop_broker()
        broker = f"{lab.broker_addr}:{lab.broker_port}"
        d.wait_log(rf"MQTT {broker}: (broker closed the connection|connection refused)", timeout=20)
        time.sleep(1.5)
        code, out = doctor(d)
        print(out)
        lines = out.splitlines()
        assert f"  ok  network of a foreground `tovmira run` (pid {d.pid()}): connecting" in lines, out
        assert any(l.startswith(f"  !!  MQTT {broker}: ") for l in lines), out
        assert "  --  peers: none yet" in lines, out
        # (The settings of the folder and the run's own adapter, named on its command line, count too.)
        assert lines[-1] != "all good" and code == 1, out
    finally:
        lab.close()


def test_unprivileged_without_and_with_the_group(lab):
    d1 = lab.devices[1]
    gid = 4242
    share = tempfile.mkdtemp(prefix="tvm-doctor-")
    os.chmod(share, 0o755)
    exe = os.path.join(share, "tovmira")
    shutil.copy(meshlab.tovmira_bin(), exe)
    os.chmod(exe, 0o755)
    data = os.path.join(share, "data")
    shutil.copytree(d1.dir, data, ignore=shutil.ignore_patterns("*.log", "network.*", "revert.state"))
    os.chown(data, 0, gid)
    os.chmod(data, 0o750)
    for f in ("config.ini", "ipc.token"):
        os.chown(os.path.join(data, f), 0, gid)
        os.chmod(os.path.join(data, f), 0o640)
    group = os.path.join(share, "group")
    with open("/etc/group") as src, open(group, "w") as dst:
        dst.write(src.read() + f"tovmira:x:{gid}:nobody\n")
    # Unreadable settings mean the default STUN servers: names resolve nowhere in here.
    resolv = os.path.join(share, "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\n")

    def as_nobody(groups, bind_group):
        mounts = f"mount --bind {resolv} /etc/resolv.conf && " + (f"mount --bind {group} /etc/group && "
                                                                    if bind_group else "")
        script = f"{mounts}exec /usr/bin/setpriv --reuid 65534 --regid 65534 {groups} {exe} doctor"
        r = d1.exec("unshare", "-m", "--propagation", "private", "sh", "-c", script, check=False,
                    env=dict(os.environ, TOVMIRA_DIR=data), timeout=60)
        return r.returncode, r.stdout

    try:
        code, out = as_nobody("--clear-groups", False)
        lines = out.splitlines()
        assert lines[2] == (f"  !!  {data}/config.ini is not readable: run `doctor` as administrator/root for the "
                            "full check"), out
        assert (f"  --  daemon: cannot read {data}/ipc.token: run doctor as root or join the tovmira group") in lines
        assert "another token" not in out and code == 1
        # Each name said before it is looked up, and each that did not resolve named.
        assert any(l.startswith("  --  looking up ") for l in lines), out
        assert any(l.startswith("  --  cannot resolve ") for l in lines), out

        # The same user in the tovmira group reads both.
        code, out = as_nobody("--init-groups", True)
        lines = out.splitlines()
        # Readable now; the sealed secret stays root's, so the network reads as not configured.
        assert lines[2] == f"  !!  {data}/config.ini: {NOT_CONFIGURED}", out
        assert f"  ok  daemon {VERSION}: connected" in lines, out
    finally:
        shutil.rmtree(share, ignore_errors=True)


def test_nat_section_with_a_local_stun_server():
    from natlab import SERVERS, STUN_PORT

    lab = meshlab.nat_lab()
    try:
        lab.start_coturn()
        d = lab.add_device("n0")
        servers = {"stun": f"{SERVERS[0]}:{STUN_PORT}",
                   "nat_check": f"{SERVERS[1]}:{STUN_PORT},{SERVERS[2]}:{STUN_PORT}"}
        with open(os.path.join(d.dir, "config.ini"), "w") as f:
            f.write("[network]\n" + "".join(f"{k}={v}\n" for k, v in servers.items()))
        code, out = doctor(d)
        assert f"  --  looking up {servers['stun']}, {servers['nat_check'].replace(',', ', ')}" in out.splitlines()
        assert "  --  asking 3 STUN servers" in out.splitlines()
        nat = nat_verdict(out)
        assert nat.startswith("  ok  "), out
        lab.stop_coturn()
        code, out = doctor(d)
        nat = nat_verdict(out)
        assert nat.startswith("  !!  no STUN server answered (UDP blocked?): "), out
        with open(os.path.join(d.dir, "config.ini"), "w") as f:
            f.write(f"[network]\nstun={servers['stun']}\nnat_check=OFF\n")
        code, out = doctor(d)
        assert "  --  skipped (needs STUN servers on two different IPs: stun + nat_check)" in out.splitlines()
    finally:
        lab.close()


def test_a_device_with_another_secret_is_told_what_the_others_need():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        right, wrong = lab.add_device("ok0"), lab.add_device("bad0")
        for d in (right, wrong):
            quiet_settings(d.dir)
        right.run(SECRET, TOPIC)
        wrong.run(SECRET + "-typo", TOPIC)
        hint = "no other device on this network yet: the others need the same secret and topic"
        line = wrong.wait_log(hint, timeout=75)
        connected = wrong.wait_log("MQTT connected")
        assert 59 <= log_time(line) - log_time(connected) <= 62, wrong.log()
        time.sleep(1.5)
        code, out = doctor(wrong)
        assert f"  !!  it reports: {hint}" in out.splitlines(), out
        assert code == 1
        time.sleep(3)
        assert wrong.count_log(hint) == 1 and right.count_log(hint) == 1  # each alone, each told once
    finally:
        lab.close()
