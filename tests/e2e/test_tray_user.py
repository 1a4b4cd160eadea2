"""The tray as an ordinary user (nobody) against the root daemon. In the data folder's group it
reads the control token and drives the daemon; outside it, it says it cannot read the token
and never offers to start the service that runs."""

import grp
import os
import signal
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from test_tray import TRAY, wait_for  # noqa: E402
from test_tray_daemon import DaemonDesk, daemon_desk_lab, fields, save_settings  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces and another user", allow_module_level=True)

NOBODY = 65534
try:
    GROUP = grp.getgrnam("tovmira").gr_gid
except KeyError:
    GROUP = 64901  # no such group here: a gid of its own stands for it, the host's groups stay as they are
UNREADABLE = "Tovmira VPN Rera\n⚠ cannot read the control token: add your user to group tovmira"


class UserDesk(DaemonDesk):
    def __init__(self, dev):
        super().__init__(dev)
        self.home = tempfile.mkdtemp(prefix="tvm-user-")
        os.chown(self.home, NOBODY, NOBODY)

    def env(self):
        return dict(super().env(), HOME=self.home)

    def start_as_user(self, in_group):
        groups = [f"--groups={GROUP}"] if in_group else ["--clear-groups"]
        cmd = [meshlab.IP, "netns", "exec", self.dev.ns, "setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
               *groups, "env", "-i"] + [f"{k}={v}" for k, v in self.env().items()] + \
            meshlab.copy_for_users(TRAY, meshlab.tovmira_bin())[:1]
        self.tray = subprocess.Popen(cmd, stdout=open(self.tray_log, "ab"), stderr=subprocess.STDOUT)
        self.icon = wait_for(self.find_icon, 15, "the tray icon")

    def stop_tray(self):
        self.tray.kill()
        self.tray.wait(timeout=10)

    def close(self):
        super().close()
        shutil.rmtree(self.home, ignore_errors=True)


def service_folder(lab, dev):
    os.chmod(lab.tmp, 0o711)  # the user passes through to the data folder, and sees no more
    # The data folder as the service has it: root's, group tovmira, 0750.
    os.chown(dev.dir, 0, GROUP)
    os.chmod(dev.dir, 0o750)


@pytest.fixture(scope="module")
def lab():
    yield from daemon_desk_lab("cleo", UserDesk, service_folder, ("setpriv",))


def test_outside_the_group_the_token_is_named_and_no_service_start_is_offered(lab):
    _, dev, desk = lab
    st = os.stat(os.path.join(dev.dir, "ipc.token"))
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777) == (0, GROUP, 0o640)
    desk.start_as_user(in_group=False)
    wait_for(lambda: desk.tooltip() == UNREADABLE, 10, "the token named in the status")
    rows = desk.menu()
    assert not any(r[1] == "Start service" for r in rows), rows
    assert not desk.item("Connect")[2], "nothing to drive without the token"
    desk.stop_tray()


def test_in_the_group_the_user_connects_and_exit_stops(lab):
    _, dev, desk = lab
    save_settings(dev, "tray-user-secret-31", "/e2e/trayuser/")
    desk.start_as_user(in_group=True)
    wait_for(lambda: (desk.tooltip() or "").endswith("\n○ Disconnected"), 10, "stopped")
    desk.pick("Connect")
    wait_for(lambda: fields(dev.request("status")).get("state") == "connected", 20, "connected")
    ip = fields(dev.request("status"))["ip"]
    wait_for(lambda: desk.tooltip() == f"Tovmira VPN Rera\n● Connected — {ip}", 10, "shown connected")
    desk.pick("Exit")
    assert desk.tray.wait(timeout=5) == 0
    assert fields(dev.request("status")).get("state") in ("stopping", "stopped")


def test_a_local_user_squatting_the_port_behind_time_wait_rows_gets_no_token(lab):
    """The daemon is down (its token left behind); another user listens on [::]:47820 for IPv4
    too, behind TIME_WAIT rows of port 47820 (listed as root's) for every port the tray's
    connection may come from."""
    _, dev, desk = lab
    dev.proc.send_signal(signal.SIGKILL)
    dev.proc.wait()
    token_path = os.path.join(dev.dir, "ipc.token")
    token = open(token_path, "rb").read().strip()
    first, last = 40000, 40199
    dev.exec("sysctl", "-q", "-w", f"net.ipv4.ip_local_port_range={first} {last}")
    hostile = meshlab.copy_for_users(os.path.join(os.path.dirname(os.path.abspath(__file__)), "hostile.py"))[0]
    squatter = dev.popen("setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "/usr/bin/python3", hostile,
                         "plant", "47820", str(first), str(last), "25",
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert squatter.stdout.readline().strip() == "ready"
    desk.start_as_user(in_group=True)
    out = squatter.communicate(timeout=60)[0]
    desk.stop_tray()
    asked = [l for l in out.splitlines() if l.startswith("got ")]
    with_token = [l for l in asked if token.hex() in l]
    print(f"\nconnections to the squatter: {len(asked)}, with the token: {len(with_token)}")
    assert asked, "the tray never tried the port:\n" + out
    assert not with_token, out
