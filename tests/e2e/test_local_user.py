"""Another local user against the daemon's control port (a squatting listener while the daemon
is away, a flood of silent connections, the token across restarts) and against `config-export`
(a file planted at the target). The users are made for the run and removed after it."""
import contextlib
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces and a test user", allow_module_level=True)

HERE = os.path.dirname(os.path.abspath(__file__))
HOSTILE = os.path.join(HERE, "hostile.py")
PORT = 47820


@contextlib.contextmanager
def temp_user(prefix):
    """A user made for the run, removed after it whatever happens."""
    name = f"{prefix}{os.getpid() % 100000}"
    meshlab.sh("useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name)
    try:
        yield pwd.getpwnam(name)
    finally:
        meshlab.sh("userdel", "-f", name, check=False)


@pytest.fixture(scope="module")
def user():
    with temp_user("tvmx") as u:
        yield u


@pytest.fixture(scope="module")
def member():
    """A second user who may read the token, as a member of the tovmira group may."""
    with temp_user("tvmg") as u:
        yield u


@pytest.fixture(scope="module")
def lab():
    lab = meshlab.MeshLab()
    try:
        for name in ("d0", "d1"):
            # No STUN servers: doctor never reaches out of the lab.
            with open(os.path.join(lab.add_device(name).dir, "config.ini"), "w") as f:
                f.write("[network]\nstun=off\nnat_check=off\n")
        yield lab
    finally:
        lab.close()


def as_user(dev, user, *args, **kw):
    """A Popen of Debian's python running hostile.py as `user` in the device's namespace."""
    return dev.popen("setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                     "/usr/bin/python3", meshlab.copy_for_users(HOSTILE)[0], *args, stdout=subprocess.PIPE, text=True, **kw)


def tovmira(dev, *args, timeout=30):
    env = dict(os.environ, TOVMIRA_DIR=dev.dir)
    return dev.exec(meshlab.tovmira_bin(), *args, check=False, timeout=timeout, env=env)


def token_of(dev):
    with open(os.path.join(dev.dir, "ipc.token")) as f:
        return f.read().strip()


def test_fresh_token_at_every_start_and_nothing_left_at_stop(lab):
    d = lab.devices[0]
    d.daemon()
    first = token_of(d)
    assert d.request("status").startswith("version=")
    assert d.stop(signal.SIGTERM, timeout=40) == 0
    log = d.log()
    assert re.search(r"service stopping", log) and "service stopped" in log
    for left in ("ipc.token", "network.pid"):
        assert not os.path.exists(os.path.join(d.dir, left)), left
    d.daemon()
    second = token_of(d)
    assert len(second) == 48 and second != first
    assert d.ctl((first + " status\n").encode().hex(), mode="raw")[1] == b"ERR bad token\n"
    assert d.request("status").startswith("version=")


def test_squatting_listener_gets_no_token(lab, user):
    d = lab.devices[0]
    if d.proc is None or d.proc.poll() is not None:
        d.daemon()
    token = token_of(d)
    # A crash leaves the token behind and the port free for a moment.
    d.proc.kill()
    d.proc.wait()
    d.logf.close()
    squatter = as_user(d, user, "squat", str(PORT), "60")
    try:
        assert squatter.stdout.readline().strip() == "ready"
        doctors, invites = [], []
        for _ in range(10):
            doctors.append(tovmira(d, "doctor"))
            time.sleep(0.3)  # the squatter binds again
        for _ in range(3):
            invites.append(tovmira(d, "invite", "--short", timeout=20))
            time.sleep(0.3)
    finally:
        squatter.terminate()
        out, _ = squatter.communicate(timeout=10)
    got = [line.split(" ", 1)[1] if " " in line else "" for line in out.splitlines() if line.startswith("got")]
    assert got, "the squatter was never reached"
    assert all(g == "" for g in got), got
    assert token not in out
    for r in doctors:
        assert "something else holds the control port" in r.stdout, r.stdout
        assert "ok  daemon" not in r.stdout
        assert r.returncode == 1
    for r in invites:
        assert "something else holds the control port" in r.stderr, r.stderr
        assert "version=" not in r.stdout and r.stdout == ""
        assert r.returncode == 1


def test_a_daemon_names_the_user_holding_its_port(lab, user):
    d = lab.devices[0]
    if d.proc is not None and d.proc.poll() is None:
        assert d.stop(signal.SIGTERM, timeout=40) == 0
    holder = as_user(d, user, "hold", str(PORT), "60")
    try:
        assert holder.stdout.readline().strip() == "ready"
        r = tovmira(d, "daemon")
    finally:
        holder.terminate()
        holder.communicate(timeout=10)
    assert r.returncode == 2, r.stderr
    # `ip netns exec` and setpriv exec the program: the child is python itself.
    program = re.escape(os.path.realpath("/usr/bin/python3"))
    assert re.search(rf"cannot start: 127\.0\.0\.1:{PORT} is taken \([^)]*\) by uid {user.pw_uid} "
                     rf"\(pid {holder.pid}, {program}\), not by the service; stop that program first\n", r.stderr), r.stderr
    assert "another Tovmira daemon" not in r.stderr


def test_flood_of_silent_connections(lab, user, member):
    d = lab.devices[1]
    d.daemon()
    token_file = os.path.join(d.dir, "ipc.token")
    # The member reads the token as the group may; a copy where that user can reach it.
    share = tempfile.mkdtemp(prefix="tvm-member-")
    os.chmod(share, 0o755)
    member_token = os.path.join(share, "ipc.token")
    shutil.copy(token_file, member_token)
    os.chown(member_token, 0, member.pw_gid)
    os.chmod(member_token, 0o640)
    before = len(d.log().splitlines())
    siege = as_user(d, user, "siege", str(PORT), "1000", "75")
    try:
        assert siege.stdout.readline().strip() == "ready"
        time.sleep(3)
        # The tray's time-out, then the command line's.
        for limit, count in ((0.8, 10), (2.0, 7)):
            r = d.exec("/usr/bin/python3", HOSTILE, "timed", token_file, str(PORT), str(count), str(limit),
                       timeout=60)
            times = r.stdout.split()
            assert len(times) == count and "timeout" not in times and "empty" not in times, times
        # The group member's own connections are not the flooder's.
        p = as_user(d, member, "timed", member_token, str(PORT), "5", "0.8")
        times = p.communicate(timeout=60)[0].split()
        assert len(times) == 5 and "timeout" not in times and "empty" not in times, times
        doctor = tovmira(d, "doctor", timeout=60)
        assert "ok  daemon" in doctor.stdout, doctor.stdout
        # Past one minute of flood: the first drop and one count line at most.
        end = time.time() + 65
        while time.time() < end and siege.poll() is None:
            time.sleep(1)
        assert d.request("status").startswith("version=")
    finally:
        siege.terminate()
        out, _ = siege.communicate(timeout=20)
        shutil.rmtree(share, ignore_errors=True)
    lines = d.log().splitlines()[before:]
    ipc = [l for l in lines if "ipc: " in l]
    assert len(ipc) <= 3, ipc
    assert len(lines) <= 10, lines
    assert any("connections" in l for l in ipc), ipc


def test_config_export_never_into_another_users_file(lab, user):
    d = lab.devices[0]
    assert tovmira(d, "set", "secret=e2e-export-secret-77").returncode == 0
    share = tempfile.mkdtemp(prefix="tvm-share-")
    os.chmod(share, 0o1777)  # like /tmp
    own = tempfile.mkdtemp(prefix="tvm-own-")  # root's, as the one running the export
    try:
        # A folder others may write to takes nothing: they could swap what is in it.
        planted = os.path.join(share, "x.ini")
        r = d.exec("setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups",
                   "/bin/sh", "-c", f"umask 077; : > {planted}", check=False)
        assert r.returncode == 0, r.stderr
        for target in (planted, os.path.join(share, "new.ini")):
            r = tovmira(d, "config-export", target)
            assert r.returncode == 1
            assert r.stderr == f"folder {share} may be written by others; {target} not written\n"
        st = os.stat(planted)
        assert st.st_uid == user.pw_uid and st.st_size == 0
        assert os.listdir(share) == ["x.ini"]
        export_into(d, user, own)
    finally:
        shutil.rmtree(share, ignore_errors=True)
        shutil.rmtree(own, ignore_errors=True)


def export_into(d, user, folder):
    theirs = os.path.join(folder, "x.ini")
    with open(theirs, "w"):
        pass
    os.chown(theirs, user.pw_uid, user.pw_gid)
    r = tovmira(d, "config-export", theirs)
    assert r.returncode == 1
    assert r.stderr == f"{theirs} belongs to another user (uid {user.pw_uid}); not written\n"
    st = os.stat(theirs)
    assert st.st_uid == user.pw_uid and st.st_size == 0
    mine = os.path.join(folder, "mine.ini")
    with open(mine, "w") as f:
        f.write("old\n")
    os.chmod(mine, 0o644)
    r = tovmira(d, "config-export", mine)
    assert r.returncode == 0, r.stderr
    st = os.stat(mine)
    assert st.st_uid == 0 and (st.st_mode & 0o777) == 0o600
    assert "secret=e2e-export-secret-77" in open(mine).read()
    assert sorted(os.listdir(folder)) == ["mine.ini", "x.ini"]
