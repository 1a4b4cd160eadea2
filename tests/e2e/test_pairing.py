"""Short-code pairing through a real mosquitto as the pairing server, each device in its own
namespace and data folder: a join, a second join, the offer's life on the broker, a creator
killed, no server, a copied offer, where `invite --short` asks for its status, and the
password prompt under a terminal."""
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)

SECRET = "e2e-pairing-secret-13"
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
NO_INVITE = ("no invite found for this code: it expired, was already used, or the device that made it is "
             "off-line \u2014 ask for a new code")


@pytest.fixture(scope="module")
def lab():
    lab = meshlab.MeshLab()
    try:
        lab.start_broker()
        lab.pair_topic = f"e2e{lab.id}/pair"
        for name in ("maker", "guest", "late"):
            d = lab.add_device(name)
            tovmira(d, "set", f"pair_mqtt={lab.broker_addr}:{lab.broker_port}", "pair_mqtt_tls=false",
                    f"pair_topic={lab.pair_topic}", f"name={name}")
        tovmira(lab.devices[0], "set", f"secret={SECRET}", "mtu=1300")
        yield lab
    finally:
        lab.close()


def env_of(dev):
    return dict(os.environ, TOVMIRA_DIR=dev.dir)


def tovmira(dev, *args, timeout=30, check=True):
    r = subprocess.run([meshlab.IP, "netns", "exec", dev.ns, meshlab.tovmira_bin(), *args], env=env_of(dev),
                       capture_output=True, text=True, timeout=timeout)
    if check:
        assert r.returncode == 0, f"{args}: {r.returncode} {r.stderr}"
    return r


def start_invite(dev):
    """`invite --short` in the background; (process, code) once the code is printed."""
    p = subprocess.Popen([meshlab.IP, "netns", "exec", dev.ns, meshlab.tovmira_bin(), "invite", "--short"],
                         env=env_of(dev), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    code = p.stdout.readline().strip()
    assert len(code) == 14, (code, p.stderr.read() if p.poll() is not None else "")
    return p, code


def offers(lab):
    return lab.retained(f"{lab.pair_topic}/#", wait=1)


def wait_for(cond, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def test_join_once_then_no_more(lab):
    maker, guest, late = lab.devices
    p, code = start_invite(maker)
    assert wait_for(lambda: len(offers(lab)) == 1)
    r = tovmira(guest, "join", code.lower().replace("-", " "), timeout=40)
    assert r.stdout == "saved; run `tovmira run` or start from the tray\n"
    assert SECRET not in r.stdout + r.stderr
    out, err = p.communicate(timeout=20)
    assert p.returncode == 0, err
    assert "valid for 10 min, one use; waiting for the other device\u2026\n" in err
    assert "used by guest\n" in err
    exported = tovmira(guest, "config-export").stdout
    assert f"secret={SECRET}\n" in exported and "mtu=1300\n" in exported
    assert "name=guest\n" in exported  # the device's own keys stay
    assert offers(lab) == []
    r = tovmira(late, "join", code, check=False, timeout=40)
    waits = f"asking the pairing server {lab.broker_addr}:{lab.broker_port} for this code (up to 20 s)\n"
    assert r.returncode == 1 and r.stderr == waits + NO_INVITE + "\n"


def test_killed_creator_leaves_no_offer(lab):
    p, _ = start_invite(lab.devices[0])
    assert wait_for(lambda: len(offers(lab)) == 1)
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=5)
    assert wait_for(lambda: offers(lab) == [])


def test_ctrl_c_withdraws_and_a_copied_offer_is_no_answer(lab):
    p, code = start_invite(lab.devices[0])
    assert wait_for(lambda: len(offers(lab)) == 1)
    topic = offers(lab)[0][0]
    offer = lab.br("mosquitto_sub", "-h", lab.broker_addr, "-p", str(lab.broker_port), "-t", topic, "-C", "1",
                   "-N", "-F", "%x").stdout.strip()
    payload = bytes.fromhex(offer)
    with tempfile.NamedTemporaryFile(dir=lab.tmp, delete=False) as f:
        f.write(payload)
    for part in (f.name,):
        lab.mqtt("mosquitto_pub", "-t", topic + "/a", "-f", part)
    with open(f.name, "wb") as g:
        g.write(payload[3:])  # the sealed part alone opens with the key, but is no name
    lab.mqtt("mosquitto_pub", "-t", topic + "/a", "-f", f.name)
    time.sleep(1.5)
    assert p.poll() is None and len(offers(lab)) == 1
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=15)
    assert p.returncode == 1 and "invite withdrawn\n" in err
    assert offers(lab) == []


def test_junk_in_the_box_and_a_replayed_offer(lab):
    maker, guest, late = lab.devices
    tovmira(late, "set", f"pair_mqtt={lab.broker_addr}:{lab.broker_port}")
    p, code = start_invite(maker)
    assert wait_for(lambda: len(offers(lab)) == 1)
    topic, size = offers(lab)[0]
    recorded = lab.br("mosquitto_sub", "-h", lab.broker_addr, "-p", str(lab.broker_port), "-t", topic, "-C", "1",
                      "-N", "-F", "%x").stdout.strip()
    # Anyone on the pairing server may leave a message in the box: the creator puts its offer back.
    lab.mqtt("mosquitto_pub", "-t", topic, "-r", "-m", "ZR1 junk left by someone else")
    assert wait_for(lambda: offers(lab) == [(topic, size)])
    lab.mqtt("mosquitto_pub", "-t", topic, "-r", "-m", "ZR1 junk again")
    reply = first_message(lab, topic + "/h")  # the creator's reply, as anyone subscribed saw it
    r = tovmira(guest, "join", code, timeout=40)
    assert r.stdout == "saved; run `tovmira run` or start from the tray\n", r.stderr
    out, err = p.communicate(timeout=20)
    assert p.returncode == 0 and "used by guest\n" in err, err
    assert wait_for(lambda: offers(lab) == [])
    recorded_reply = reply.communicate(timeout=10)[0].strip()
    assert recorded_reply
    # The offer recorded while the box was open, put back after the code was used; the creator's
    # reply replayed once the late joiner has answered.
    with tempfile.NamedTemporaryFile(dir=lab.tmp, delete=False) as f:
        f.write(bytes.fromhex(recorded))
    with tempfile.NamedTemporaryFile(dir=lab.tmp, delete=False) as g:
        g.write(bytes.fromhex(recorded_reply))
    lab.mqtt("mosquitto_pub", "-t", topic, "-r", "-f", f.name)
    answer = first_message(lab, topic + "/a")
    j = subprocess.Popen([meshlab.IP, "netns", "exec", late.ns, meshlab.tovmira_bin(), "join", code],
                         env=env_of(late), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert answer.communicate(timeout=30)[0].strip(), "the late joiner did not answer"
        lab.mqtt("mosquitto_pub", "-t", topic + "/h", "-f", g.name)
        out, err = j.communicate(timeout=40)
        waits = f"asking the pairing server {lab.broker_addr}:{lab.broker_port} for this code (up to 20 s)\n"
        assert j.returncode == 1 and err == waits + NO_INVITE + "\n", err
        assert SECRET not in tovmira(late, "config-export").stdout
    finally:
        for q in (answer, j):
            if q.poll() is None:
                q.kill()
        lab.mqtt("mosquitto_pub", "-t", topic, "-r", "-n")


def first_message(lab, topic):
    """A subscriber in the background that prints the next message on `topic` in hex, once it
    is subscribed."""
    q = subprocess.Popen([meshlab.IP, "netns", "exec", lab.br_ns, "mosquitto_sub", "-h", lab.broker_addr, "-p",
                          str(lab.broker_port), "-t", topic, "-C", "1", "-N", "-F", "%x", "-W", "60"],
                         stdout=subprocess.PIPE, text=True)
    time.sleep(1)  # its subscription goes before what it waits for
    return q


def test_no_pairing_server(lab):
    late = lab.devices[2]
    tovmira(late, "set", f"pair_mqtt={lab.broker_addr}:{lab.broker_port + 1}")
    try:
        start = time.time()
        r = tovmira(late, "join", "R8WT-JC5N-B3VX", check=False, timeout=40)
        took = time.time() - start
        assert r.returncode == 1
        assert r.stderr.startswith(f"asking the pairing server {lab.broker_addr}:{lab.broker_port + 1} for this code "
                                   f"(up to 20 s)\ncannot reach the pairing server {lab.broker_addr}:"
                                   f"{lab.broker_port + 1} (")
        assert "()" not in r.stderr
        assert r.stderr.endswith("); use the long invite code instead\n")
        assert 19 < took < 22, took
    finally:
        tovmira(late, "set", f"pair_mqtt={lab.broker_addr}:{lab.broker_port}")


def test_invite_short_without_its_pairing_server(lab):
    maker = lab.devices[0]
    server = f"{lab.broker_addr}:{lab.broker_port + 1}"  # nothing listens there: refused
    tovmira(maker, "set", f"pair_mqtt={server}")
    try:
        start = time.time()
        r = tovmira(maker, "invite", "--short", check=False, timeout=30)
        took = time.time() - start
        assert r.returncode == 1, r
        assert len(r.stdout.strip()) == 14, r.stdout
        assert "valid for 10 min, one use; waiting for the other device\u2026\n" in r.stderr, r.stderr
        last = r.stderr.splitlines()[-1]
        assert last.startswith(f"cannot reach the pairing server {server} ("), r.stderr
        assert last.lower().endswith("connection refused)"), r.stderr
        assert took < 10, took  # within the client's connect time
    finally:
        tovmira(maker, "set", f"pair_mqtt={lab.broker_addr}:{lab.broker_port}")
    # A wildcard in the pairing topic: `set` refuses it, and a file edited by hand makes no code.
    r = tovmira(maker, "set", "pair_topic=a+", check=False)
    assert r.returncode == 2 and r.stderr.startswith("invalid pair_topic 'a+': "), r
    ini = os.path.join(maker.dir, "config.ini")
    with open(ini) as f:
        kept = f.read()
    try:
        with open(ini, "w") as f:
            f.write(kept.replace(f"pair_topic={lab.pair_topic}\n", "pair_topic=a+\n"))
        r = tovmira(maker, "invite", "--short", check=False, timeout=30)
        assert r.returncode == 1 and r.stdout == "", r
        assert r.stderr.startswith("invalid pair_topic 'a+': use letters, digits"), r.stderr
    finally:
        with open(ini, "w") as f:
            f.write(kept)


class FakeDaemon:
    """tests/fakes/control_server.py on 127.0.0.1:47820 in the device's namespace."""

    def __init__(self, lab, dev, replies):
        self.dev = dev
        self.script = os.path.join(dev.dir, "script.json")
        self.record = os.path.join(dev.dir, "record.jsonl")
        self.token = os.path.join(dev.dir, "ipc.token")
        with open(self.token, "w") as f:
            f.write("e2e-token\n")
        os.chmod(self.token, 0o600)
        self.set(replies)
        open(self.record, "w").close()
        self.proc = dev.popen("/usr/bin/python3", os.path.join(FAKES, "control_server.py"), "47820", self.token,
                              self.script, self.record, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def set(self, replies):
        with open(self.script, "w") as f:
            json.dump(replies, f)

    def words(self):
        with open(self.record) as f:
            return [json.loads(line)["word"] for line in f]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        os.unlink(self.token)


def test_invite_short_asks_where_the_code_was_made(lab):
    maker = lab.devices[0]
    expiry = int(time.time()) + 300
    fake = FakeDaemon(lab, maker, {"pair-create": f"ABCD-EFGH-JKMN {expiry}", "pair-status": "ERR busy"})
    try:
        p = maker.popen(meshlab.tovmira_bin(), "invite", "--short", env=env_of(maker), stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
        assert p.stdout.readline() == "ABCD-EFGH-JKMN\n"
        assert wait_for(lambda: fake.words().count("pair-status") >= 2)  # a failed poll is asked again
        fake.set({"pair-status": f"waiting 200 ABCD-EFGH-JKMN"})
        time.sleep(1.5)
        fake.set({"pair-status": "joined Far Away"})
        out, err = p.communicate(timeout=10)
        assert p.returncode == 0 and "valid for 5 min, one use" in err and "used by Far Away\n" in err
        assert offers(lab) == []  # nothing made locally

        fake.set({"pair-create": f"ABCD-EFGH-JKMN {expiry}", "pair-status": "waiting 100 ZZZZ-ZZZZ-ZZZZ"})
        r = tovmira(maker, "invite", "--short", check=False)
        assert r.returncode == 1 and r.stderr.endswith("the code was replaced by a newer one\n")

        fake.set({"pair-create": "ERR pairing server 'x' is not host:port"})
        r = tovmira(maker, "invite", "--short", check=False)
        assert r.returncode == 1 and r.stderr == "ERR pairing server 'x' is not host:port\n"

        # A daemon without the word: the code is made here and its status asked here.
        fake.set({})
        p = maker.popen(meshlab.tovmira_bin(), "invite", "--short", env=env_of(maker), stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
        code = p.stdout.readline().strip()
        assert wait_for(lambda: len(offers(lab)) == 1)
        before = fake.words().count("pair-status")
        time.sleep(1.5)
        assert fake.words().count("pair-status") == before
        r = tovmira(lab.devices[1], "join", code, timeout=40)
        out, err = p.communicate(timeout=20)
        assert p.returncode == 0 and "used by guest\n" in err
    finally:
        fake.close()


def lock_at_a_terminal(dev, first, second):
    """`invite --lock` under a terminal, the two answers typed at its prompts; (exit code, all it showed)."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["TOVMIRA_DIR"] = dev.dir
        os.execv(meshlab.tovmira_bin(), [meshlab.tovmira_bin(), "invite", "--lock"])
    seen = b""

    def read_until(pattern, timeout=10):
        nonlocal seen
        end = time.time() + timeout
        while pattern not in seen and time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.2)
            if r:
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    break
        return pattern in seen

    assert read_until(b"password for this invite: ")
    os.write(fd, first + b"\n")
    assert read_until(b"the same password again: "), seen
    os.write(fd, second + b"\n")
    read_until(b"zel2:" if first == second else b"differ", timeout=10)
    read_until(b"\n\n", timeout=1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), seen


def test_password_at_a_terminal_is_asked_twice_and_not_echoed(lab):
    maker = lab.devices[0]
    code, seen = lock_at_a_terminal(maker, b"typed-in-secret", b"typed-in-secret")
    assert code == 0 and b"zel2:" in seen, seen
    assert b"typed-in-secret" not in seen
    code, seen = lock_at_a_terminal(maker, b"typed-in-secret", b"typed-in-secrte")
    assert code == 2, seen
    assert b"the passwords differ; nothing was made" in seen and b"zel2:" not in seen, seen


def test_invite_short_through_the_daemon(lab):
    maker, guest = lab.devices[0], lab.devices[1]
    maker.daemon()
    try:
        p = maker.popen(meshlab.tovmira_bin(), "invite", "--short", env=env_of(maker), stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True)
        code = p.stdout.readline().strip()
        assert len(code) == 14
        assert wait_for(lambda: maker.request("pair-status").startswith("waiting "))
        assert maker.request("pair-status").endswith(" " + code)
        tovmira(guest, "join", code, timeout=40)
        out, err = p.communicate(timeout=20)
        assert p.returncode == 0 and "used by guest\n" in err, err
        assert maker.request("pair-status") == "joined guest"
        assert offers(lab) == []
        # The daemon's session with a pairing server that refuses: the command ends with its reason.
        server = f"{lab.broker_addr}:{lab.broker_port + 1}"
        tovmira(maker, "set", f"pair_mqtt={server}")
        try:
            start = time.time()
            r = tovmira(maker, "invite", "--short", check=False, timeout=30)
            assert r.returncode == 1 and time.time() - start < 10, r
            assert r.stderr.splitlines()[-1].startswith(f"cannot reach the pairing server {server} ("), r.stderr
            assert maker.request("pair-status").startswith(f"failed: cannot reach the pairing server {server} (")
        finally:
            tovmira(maker, "set", f"pair_mqtt={lab.broker_addr}:{lab.broker_port}")
    finally:
        maker.stop(signal.SIGTERM)
