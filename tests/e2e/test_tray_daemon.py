"""The tray against the real daemon: the settings window filled from its getcfg, saved with
Save && Connect, and hidden once the daemon reports the connection."""

import base64
import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from test_tray import TRAY, wait_for  # noqa: E402
from test_tray_forms import APP, FormsRig  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)


def fields(reply):
    return dict(line.split("=", 1) for line in reply.splitlines() if "=" in line)


class DaemonDesk(FormsRig):
    """The window helpers of the scripted rig, pointed at a device of a mesh lab."""

    def __init__(self, dev):
        self.desk = meshlab.Desktop()
        self.desk.start_tray_host()
        self.dev = dev
        self.tray = None
        self.tray_log = os.path.join(dev.dir, "tray.log")

    def env(self):
        return {"DISPLAY": self.desk.display, "TOVMIRA_DIR": self.dev.dir, "HOME": self.dev.dir,
                "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}

    def start(self, *args):
        cmd = [meshlab.IP, "netns", "exec", self.dev.ns, "env", "-i"] + \
              [f"{k}={v}" for k, v in self.env().items()] + [TRAY, *args]
        self.tray = subprocess.Popen(cmd, stdout=open(self.tray_log, "ab"), stderr=subprocess.STDOUT)

    def close(self):
        if self.tray and self.tray.poll() is None:
            self.tray.kill()
            self.tray.wait(timeout=10)
        self.desk.close()


def daemon_desk_lab(name, desk_class=None, before_daemon=None, tools=()):
    """A broker, one device running the daemon, and a desktop for its tray; `before_daemon`
    gets the lab and the device before the daemon starts."""
    for tool in ("Xvfb", "trayer", "xdotool", *tools):
        if not shutil.which(tool):
            pytest.skip(f"{tool} missing")
    lab = meshlab.MeshLab()
    desk = None
    try:
        lab.start_broker()
        dev = lab.add_device(name)
        if before_daemon:
            before_daemon(lab, dev)
        dev.daemon()
        desk = (desk_class or DaemonDesk)(dev)
        yield lab, dev, desk
    finally:
        if desk:
            desk.close()
        lab.close()


def save_settings(dev, secret, topic):
    """Stores the settings of a network through the daemon's control port."""
    text = dev.settings(secret, topic)
    assert dev.request("setcfg", base64.b64encode(text.encode()).decode()) == "OK"


@pytest.fixture(scope="module")
def lab():
    yield from daemon_desk_lab("ann")


def test_settings_saved_and_connected_through_the_daemon(lab):
    _, dev, desk = lab
    save_settings(dev, "tray-daemon-secret-77", "/e2e/tray/")
    assert fields(dev.request("status")).get("state") == "stopped"
    desk.start("--open", "settings")
    wid = desk.window(f"{APP} — Settings", timeout=15)
    w, h = desk.size(wid)
    desk.click(wid, 485, h - 31)  # Save && Connect
    wait_for(lambda: fields(dev.request("status")).get("state") == "connected", 20, "connected")
    wait_for(lambda: desk.gone(f"{APP} — Settings"), 10, "the window hidden on the connection")
    cfg = fields(dev.request("getcfg"))
    assert cfg["secret"] == "tray-daemon-secret-77" and cfg["topic"] == "/e2e/tray/"
    assert cfg["iface"] == dev.iface, "keys outside the form are kept"
