"""The daemon in namespaces: every control word and its replies, start/stop/setcfg cycles while
two devices ping, bad clients, SIGTERM and SIGKILL, the service form with a notify socket."""
import base64
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from ctl import b64, fields, wait_state  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SECRET = "e2e-daemon-secret-51"
TOPIC = "/e2e/daemon/"
VERSION = "0.1.30"


def wait_ping(dev, ip, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if dev.ping(ip, count=1, timeout=1)[0]:
            return True
    return False


@pytest.fixture(scope="module")
def lab():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        for name in ("d0", "d1"):
            lab.add_device(name).daemon()
        yield lab
    finally:
        lab.close()


def test_words_and_replies(lab):
    d = lab.devices[0]
    st = d.request("status")
    assert st.splitlines()[:3] == [f"version={VERSION}", "autoconnect=0", "configured=0"]
    assert fields(st)["state"] == "stopped" and fields(st)["error"] == ""
    assert st.endswith("\n")  # every status line ends with a line feed
    raw = lambda line: d.ctl(line.hex(), mode="raw")[1]
    token = open(os.path.join(d.dir, "ipc.token"), "rb").read()
    assert raw(b"wrong status\n") == b"ERR bad token\n"
    assert raw(b"\n") == b"ERR bad token\n"
    assert raw(token + b"\n") == b"ERR unknown command\n"
    assert raw(token + b" Status\n") == b"ERR unknown command\n"
    assert raw(token + b" status\r\n").startswith(b"version=")
    assert d.request("peers") == ""
    assert d.request("logs 0") == ""
    assert d.request("logs 1") == d.request("logs").splitlines()[-1]
    assert "service ready" in d.request("logs", "+1")
    assert "service ready" in d.request("logs", "x")
    assert d.request("datadir") == d.dir
    assert len(d.request("gensecret")) == 24
    assert d.request("setcfg", "!!!") == "ERR bad config"
    assert d.request("setcfg", b64(b"name=\xff\n")) == "ERR bad config"  # not UTF-8
    assert d.request("setcfg", b64("mtu=99999\n")) == "ERR invalid mtu '99999': a number 576..9000 (example mtu=1400)"
    assert d.request("invite") == "ERR set up the network first (no secret yet)"
    assert d.request("invite", "lock") == "ERR empty password"
    assert d.request("join", "x").startswith("ERR this is not a Tovmira invite code")
    # A code that would route public addresses into the adapter is refused, nothing saved.
    hostile = "zel1:" + base64.urlsafe_b64encode(b"secret=s\nmqtt=127.0.0.1:1\ntopic=t\nsubnet=8.8.0.0/16\n").decode()
    assert d.request("join", "save " + hostile.rstrip("=")) == (
        "ERR invalid subnet '8.8.0.0/16': not a private range: use one inside 10.0.0.0/8, 172.16.0.0/12 or "
        "192.168.0.0/16 (example subnet=10.77.0.0/16)")
    assert fields(d.request("status"))["configured"] == "0"
    assert d.request("pair-create") == "ERR set up the network first (no secret yet)"
    assert d.request("pair-status") == "none"
    assert d.request("pair-cancel") == "OK"
    assert d.request("stop") == "OK"


def test_second_daemon_and_run_beside_it(lab):
    d = lab.devices[0]
    env = dict(os.environ, TOVMIRA_DIR=d.dir)
    r = d.exec(meshlab.tovmira_bin(), "daemon", check=False, env=env)
    assert r.returncode == 2 and "is taken" in r.stderr
    other = tempfile.mkdtemp(dir=lab.tmp)
    r = d.exec(meshlab.tovmira_bin(), "daemon", check=False, env=dict(os.environ, TOVMIRA_DIR=other))
    assert r.returncode == 2
    for word in ("run", "revert"):
        args = [word] + (["--secret", "x", "--mqtt", "127.0.0.1:1"] if word == "run" else [])
        r = d.exec(meshlab.tovmira_bin(), *args, check=False, env=env)
        assert r.returncode == 1, (word, r.stderr)
        assert f"another tovmira (pid {d.pid()}) runs a network here: stop it first" in r.stderr
    assert d.request("status").startswith("version=")


def test_start_stop_setcfg_cycles_while_pinging(lab):
    d0, d1 = lab.devices[:2]
    for d in (d0, d1):
        assert d.request("setcfg", b64(d.settings(SECRET, TOPIC))) == "OK"
        assert fields(d.request("status"))["configured"] == "1"
    # A start under way: state=starting and no network lines.
    code, out = d0.ctl("start", "status", mode="then")
    started, status = out.decode().split("\0")
    assert code == 0 and started == "OK\n", out
    st = fields(status)
    assert st["state"] == "starting", status
    assert not {"ip", "name", "iface", "public", "relay", "open", "nat", "error"} & st.keys(), status
    assert d1.request("start") == "OK"
    st0, seen = wait_state(d0, "connected")
    st1, _ = wait_state(d1, "connected")
    assert st0["name"] == "d0" and st0["iface"] == d0.iface and st0["ip"]
    end = time.time() + 15
    while d0.request("peers") == "" and time.time() < end:
        time.sleep(0.2)
    peers = d0.request("peers").splitlines()
    assert len(peers) == 1 and peers[0].split("\t")[0] == "d1"
    assert wait_ping(d0, st1["ip"])

    # New settings while running restart the network with them.
    assert d1.request("setcfg", b64("name=d1b\n")) == "OK"
    st1, _ = wait_state(d1, "connected")
    assert st1["name"] == "d1b"
    # The restarted side asks for addresses afresh.
    assert wait_ping(d1, st0["ip"])

    # Settings saved during a start are the ones the network ends up with.
    assert d1.request("stop") == "OK"
    wait_state(d1, "stopped")
    assert d1.request("start") == "OK"
    assert d1.request("setcfg", b64("name=d1c\n")) == "OK"
    st1, _ = wait_state(d1, "connected")
    assert st1["name"] == "d1c"

    assert d0.request("stop") == "OK"
    st, seen = wait_state(d0, "stopped")
    assert seen[0] == "stopping", seen  # the worker takes the network down meanwhile
    assert st["error"] == ""
    assert d0.request("peers") == ""
    assert d0.request("start") == "OK"
    st0, _ = wait_state(d0, "connected")
    assert wait_ping(d0, st1["ip"])


def test_set_beside_the_daemon(lab):
    d0 = lab.devices[0]
    env = dict(os.environ, TOVMIRA_DIR=d0.dir)
    path = os.path.join(d0.dir, "config.ini")
    with open(path, "rb") as f:
        before = f.read()
    r = d0.exec(meshlab.tovmira_bin(), "set", "mtu=1300", "port=abc", check=False, env=env)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr == "invalid port 'abc': a UDP port 0..65535 (0 = any) (example port=0)\n"
    with open(path, "rb") as f:
        assert f.read() == before  # nothing saved, not even mtu
    # Saved, and told that the running network reads it only when it starts again.
    wait_state(d0, "connected")
    r = d0.exec(meshlab.tovmira_bin(), "set", "mtu=1300", check=False, env=env)
    assert r.returncode == 0
    assert r.stdout == ("saved; the running network uses it after a reconnect (tovmira-tray Connect, or restart the "
                        "service)\n")
    assert d0.request("stop") == "OK"
    wait_state(d0, "stopped")
    r = d0.exec(meshlab.tovmira_bin(), "set", "mtu=1400", check=False, env=env)
    assert r.returncode == 0 and r.stdout == ""
    assert d0.request("start") == "OK"
    wait_state(d0, "connected")


def test_bad_clients_do_not_hold_the_daemon(lab):
    d = lab.devices[0]
    token = open(os.path.join(d.dir, "ipc.token")).read().strip()
    results = {}

    def bg(name, *args, mode):
        results[name] = d.ctl(*args, mode=mode, timeout=60)

    idle = d.popen("/usr/bin/python3", os.path.join(os.path.dirname(__file__), "ctl.py"), "idle", "200", "5",
                   stdout=subprocess.PIPE, text=True)
    assert idle.stdout.readline().strip() == "ready"
    threads = [threading.Thread(target=bg, args=("trickle", "status", "1"), kwargs={"mode": "trickle"}),
               threading.Thread(target=bg, args=("flood", str(1 << 20)), kwargs={"mode": "flood"}),
               threading.Thread(target=bg, args=("raw", (token + " st\xc3(").encode("latin-1").hex() + "0a"),
                                kwargs={"mode": "raw"})]
    for t in threads:
        t.start()
    for _ in range(3):
        t0 = time.time()
        assert d.request("status").startswith("version=")
        assert time.time() - t0 < 4
        time.sleep(0.5)
    for t in threads:
        t.join()
    assert idle.stdout.readline().strip() == "closed 200"
    idle.wait(timeout=10)
    assert results["trickle"][0] == 3  # dropped after 3 s without a reply
    assert results["flood"][1] == b"ERR request too long\n"
    assert results["raw"][0] == 3
    assert token not in d.log()
    assert "ipc: " in d.log()


def test_sigterm_stops_and_reverts(lab):
    d = lab.devices[0]
    wait_state(d, "connected")
    assert os.path.exists(os.path.join(d.dir, "revert.state"))
    assert d.stop(signal.SIGTERM, timeout=40) == 0
    assert not os.path.exists(os.path.join(d.dir, "revert.state"))
    r = d.exec(meshlab.IP, "link", "show", d.iface, check=False)
    assert r.returncode != 0


def test_sigkill_mid_start_then_new_daemon_reverts(lab):
    d = lab.devices[1]
    d.stop(signal.SIGTERM, timeout=40)
    d.daemon()
    assert d.request("start") == "OK"
    end = time.time() + 20
    while not os.path.exists(os.path.join(d.dir, "revert.state")) and time.time() < end:
        time.sleep(0.02)
    d.proc.kill()
    d.proc.wait()
    d.logf.close()
    # A tool the killed daemon was starting holds a copy of its control socket until its exec;
    # on a loaded machine that can outlive the daemon by a moment.
    end = time.time() + 10
    while d.exec("ss", "-Hltn", "sport = :47820").stdout.strip() and time.time() < end:
        time.sleep(0.05)
    d.daemon()
    assert fields(d.request("status"))["state"] == "stopped"  # answered once the revert is done
    assert not os.path.exists(os.path.join(d.dir, "revert.state"))
    assert d.exec(meshlab.IP, "link", "show", d.iface, check=False).returncode != 0


def test_service_form_with_notify_socket(lab):
    d = lab.devices[0]
    d.stop(signal.SIGTERM, timeout=40)
    path = os.path.join(lab.tmp, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    sock.settimeout(15)
    # Another process holds the control port: the service waits for it instead of ending at once.
    holder = d.popen("/usr/bin/python3", "-c", "import socket, time\n"
                     "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                     "s.bind(('127.0.0.1', 47820)); s.listen(); print('held', flush=True)\n"
                     "time.sleep(60)\n", stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"held\n"
        taken = d.count_log("is taken")
        d.daemon(word="service", env={"NOTIFY_SOCKET": path}, wait_ready=False)
        time.sleep(2.5)
        assert d.proc.poll() is None, "the service gave up on the taken port at once"
        assert d.count_log("is taken") - taken == 2, d.log()  # at once and after 1 s, the next at 3 s
    finally:
        holder.kill()
        holder.wait()
    try:
        assert sock.recv(256) == b"READY=1"
        assert d.request("status").startswith("version=")
        assert d.request("start") == "OK"
        wait_state(d, "connected")
        d.proc.send_signal(signal.SIGTERM)
        assert sock.recv(256) == b"STOPPING=1"
        assert d.proc.wait(timeout=40) == 0
        assert not os.path.exists(os.path.join(d.dir, "revert.state"))
    finally:
        sock.close()
