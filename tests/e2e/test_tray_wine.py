"""The Windows tray (tovmira-tray.exe) under Wine on Xvfb, docked in trayer, against a Linux
daemon in the same namespace. Wine has no PowerShell: a stand-in powershell.exe in the
prefix's system folder records its arguments and runs the RunAs target unelevated. The tray
publishes its menu, read back from the native popup it builds, and its tooltip in the files
named by TOVMIRA_MENU_FILE."""

import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from test_tray import wait_for  # noqa: E402
from test_tray_forms import FormsRig  # noqa: E402

WINE = "/usr/lib/wine/wine64"
BUILD = os.environ.get("TOVMIRA_BUILD_DIR", "")
WINBUILD = os.path.join(os.path.dirname(BUILD), "windows") if BUILD else ""
APP = "Tovmira VPN Rera"

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)
if not os.path.exists(WINE) or not all(
        os.path.exists(os.path.join(WINBUILD, f)) for f in ("tovmira-tray.exe", "tovmira.exe", "powershell_standin.exe", "shell_restart.exe")):
    pytest.skip("needs Wine and the Windows build", allow_module_level=True)


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def fields(reply):
    return dict(line.split("=", 1) for line in reply.splitlines() if "=" in line)


class WineTray(FormsRig):
    """The window helpers of the Linux tray's rig, for the Windows tray under Wine."""

    def __init__(self, lab, dev):
        self.lab, self.dev = lab, dev
        self.desk = meshlab.Desktop()
        self.desk.start_tray_host()
        self.tmp = self.desk.tmp
        self.prefix = tempfile.mkdtemp(prefix="tvm-wine-tray-")
        self.bin = os.path.join(self.tmp, "bin")  # the core beside the tray, as installed
        os.makedirs(self.bin)
        for f in ("tovmira-tray.exe", "tovmira.exe"):
            shutil.copy2(os.path.join(WINBUILD, f), self.bin)
        self.menu_file = os.path.join(self.tmp, "menu.txt")
        self.standin_log = os.path.join(self.tmp, "powershell.log")
        self.trays = []
        self.wine_env = {"DISPLAY": self.desk.display, "WINEPREFIX": self.prefix, "WINEDEBUG": "-all",
                         "HOME": self.tmp, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                         "TOVMIRA_DIR": winpath(dev.dir), "TOVMIRA_MENU_FILE": winpath(self.menu_file),
                         "TOVMIRA_STANDIN_LOG": winpath(self.standin_log),
                         # Wine names no process behind any connection, so the tray cannot see
                         # that the daemon is privileged: the check is off here.
                         "TOVMIRA_UNCHECKED_CONTROL_PORT": "1"}
        # The prefix is built ahead (about 30 s), then the stand-in takes PowerShell's place.
        self.wine("wineboot", "-i", timeout=180)
        ps = os.path.join(self.prefix, "drive_c", "windows", "system32", "WindowsPowerShell", "v1.0")
        os.makedirs(ps, exist_ok=True)
        shutil.copy2(os.path.join(WINBUILD, "powershell_standin.exe"), os.path.join(ps, "powershell.exe"))

    def cmd(self, args):
        return [meshlab.IP, "netns", "exec", self.dev.ns, "env", "-i"] + \
               [f"{k}={v}" for k, v in self.wine_env.items()] + [WINE, *args]

    def wine(self, *args, timeout=60):
        return subprocess.run(self.cmd(list(args)), capture_output=True, timeout=timeout)

    def start(self, *args):
        log = open(os.path.join(self.tmp, f"tray{len(self.trays)}.log"), "ab")
        p = subprocess.Popen(self.cmd([os.path.join(self.bin, "tovmira-tray.exe"), *args]), stdout=log,
                             stderr=subprocess.STDOUT)
        self.trays.append(p)
        return p

    def log(self):
        out = ""
        for i in range(len(self.trays)):
            with open(os.path.join(self.tmp, f"tray{i}.log"), errors="replace") as f:
                out += f.read()
        return out

    # what the tray publishes
    def menu(self):
        try:
            with open(self.menu_file, encoding="utf-8") as f:
                text = f.read()
        except FileNotFoundError:
            return []
        rows = []
        for line in text.splitlines():
            d, t, e, k = line.split("\t")
            rows.append((int(d), t, e == "1", k))
        return rows

    def roots(self):
        return [t for d, t, _, _ in self.menu() if d == 0]

    def tooltip(self):
        try:
            with open(self.menu_file + ".tooltip", encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    # the desktop
    def panel(self):
        out = self.desk.x("xwininfo", "-root", "-tree").stdout
        m = re.search(r"^\s*(0x[0-9a-f]+) \"panel\": \(\"panel\" \"trayer\"\)", out, re.M)
        return m.group(1) if m else None

    def docked_icon(self):
        """The window of explorer.exe that trayer holds for the icon."""
        panel = self.panel()
        if not panel:
            return None
        out = self.desk.x("xwininfo", "-id", panel, "-tree", check=False).stdout
        m = re.search(r"^\s*(0x[0-9a-f]+) .*\(\"explorer\.exe\" \"explorer\.exe\"\)", out, re.M)
        return m.group(1) if m else None

    def pick(self, text):
        """Opens the popup with a click on the icon and picks a root item with the keyboard."""
        roots = self.roots()
        assert text in roots, roots
        steps = [t for t in roots if t != "sep"].index(text) + 1
        icon = self.docked_icon()
        self.desk.x("xdotool", "mousemove", "--window", icon, "8", "8", "click", "1")
        time.sleep(0.8)
        self.desk.x("xdotool", "key", "--delay", "60", *(["Down"] * steps), "Return")
        time.sleep(0.3)

    def close(self):
        for p in self.trays:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        subprocess.run(self.cmd(["wineboot", "-k"]), capture_output=True, timeout=60)
        subprocess.run([meshlab.IP, "netns", "exec", self.dev.ns, "env", f"WINEPREFIX={self.prefix}",
                        "/usr/bin/wineserver", "-k"], capture_output=True, timeout=60)
        self.desk.close()
        shutil.rmtree(self.prefix, ignore_errors=True)


@pytest.fixture(scope="module")
def rig():
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo", "import"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} missing")
    lab = meshlab.MeshLab()
    w = None
    try:
        lab.start_broker()
        dev = lab.add_device("win").daemon()
        text = dev.settings("wine-tray-secret-42", "/e2e/wine/")
        assert dev.request("setcfg", base64.b64encode(text.encode()).decode()) == "OK"
        w = WineTray(lab, dev)
        w.start("--open", "settings")
        yield w
    finally:
        if w:
            w.close()
        lab.close()


def tooltip_is(rig, want, timeout=30):
    try:
        return wait_for(lambda: rig.tooltip() == want, timeout, f"tooltip {want!r}")
    except AssertionError as e:
        raise AssertionError(f"{e}: tooltip {rig.tooltip()!r}, tray log:\n{rig.log()}") from None


def test_icon_docks_and_shows_the_stopped_daemon(rig):
    wait_for(rig.docked_icon, 60, "the icon in trayer")
    tooltip_is(rig, f"{APP}\n○ Disconnected")
    roots = wait_for(lambda: "Connect" in rig.roots() and rig.roots(), 20, "the stopped menu")
    assert roots == ["○ Disconnected", "Connect", "Devices (0)>", "Voice chat (Mumble)>", "sep", "Settings…",
                     "Invite a device…", "Join a network…", "Copy my virtual IP", "sep", "Logs…", "Start at boot",
                     "Open data folder", "sep", f"About {APP}", "Exit"], roots


def test_open_settings_shows_the_window_and_save_goes_through_setcfg(rig):
    wid = rig.window(f"{APP} — Settings")
    w, h = rig.size(wid)
    assert (w, h) == (594, 740), "the window as FLTK made it: Wine adds no frame without a window manager"
    path = rig.screenshot(wid, "wine-settings")
    assert os.path.getsize(path) > 1000
    rig.click(wid, 400, 99)  # Topic (room)
    rig.desk.x("xdotool", "key", "ctrl+a")
    rig.desk.x("xdotool", "type", "--delay", "20", "/e2e/wine/two/")
    rig.click(wid, 340, h - 31)  # Save
    wait_for(lambda: fields(rig.dev.request("getcfg")).get("topic") == "/e2e/wine/two/", 20, "the topic saved")
    assert fields(rig.dev.request("getcfg")).get("secret") == "wine-tray-secret-42", "the rest kept"


def test_connect_and_a_peer_in_devices_then_disconnect(rig):
    wait_for(lambda: "Connect" in rig.roots(), 20, "the save finished")
    rig.pick("Connect")
    wait_for(lambda: fields(rig.dev.request("status")).get("state") == "connected", 30, "connected")
    ip = fields(rig.dev.request("status")).get("ip")
    tooltip_is(rig, f"{APP}\n● Connected — {ip}")
    roots = wait_for(lambda: "Disconnect" in rig.roots() and rig.roots(), 20, "the connected menu")
    assert roots[0] == f"● Connected — {ip}" and roots[1] == "Disconnect", roots
    # A second device of the network shows in Devices.
    bob = rig.lab.add_device("bob").run("wine-tray-secret-42", "/e2e/wine/two/")  # the topic saved above
    wait_for(lambda: "Devices (1)>" in rig.roots(), 40, "one device")
    rows = rig.menu()
    at = rows.index(next(r for r in rows if r[1] == "Devices (1)>"))
    assert rows[at + 1][0] == 1 and " bob " in rows[at + 1][1], rows[at:at + 4]
    assert (2, "Name: bob", False, "-") in rows[at + 2:at + 4], rows[at:at + 4]
    tooltip_is(rig, f"{APP}\n● Connected — {ip} • 1 device(s)")
    bob.stop()
    rig.pick("Disconnect")
    wait_for(lambda: fields(rig.dev.request("status")).get("state") == "stopped", 30, "stopped")
    wait_for(lambda: "Connect" in rig.roots(), 20, "the stopped menu again")


def test_a_second_tray_ends_at_once(rig):
    start = time.time()
    second = rig.start()
    assert second.wait(timeout=30) == 0
    assert time.time() - start < 30
    assert rig.trays[0].poll() is None, "the first tray still runs"


def test_settings_without_the_daemon_save_through_the_elevated_import(rig):
    rig.dev.stop()
    tooltip_is(rig, f"{APP}\n⚠ service not running")
    rig.pick("Settings…")
    wid = rig.window(f"{APP} — Settings")
    w, h = rig.size(wid)
    rig.screenshot(wid, "wine-settings-no-daemon")
    rig.click(wid, 400, 99)  # Topic (room)
    rig.desk.x("xdotool", "key", "ctrl+a")
    rig.desk.x("xdotool", "type", "--delay", "20", "/e2e/wine/three/")
    rig.click(wid, 340, h - 31)  # Save
    def saved_topic():
        with open(os.path.join(rig.dev.dir, "config.ini")) as f:
            return fields(f.read()).get("topic")
    wait_for(lambda: saved_topic() == "/e2e/wine/three/", 30, "the topic saved by the elevated import")
    with open(rig.standin_log, encoding="utf-8") as f:
        runs = [line.rstrip("\n").split("\t") for line in f]
    imports = [r for r in runs if "config-import" in r[-1]]
    assert len(imports) == 1, runs
    args = imports[0]
    assert args[:3] == ["-NoProfile", "-NonInteractive", "-Command"], args
    exe = winpath(os.path.join(rig.bin, "tovmira.exe"))
    m = re.fullmatch(r"try \{ \$p = Start-Process -FilePath '\"(.+?)\"' -ArgumentList @\('\"config-import\"','\"(.+?)\"'\) "
                     r"-Verb RunAs -Wait -PassThru -WindowStyle Hidden -ErrorAction Stop; exit \$p\.ExitCode \} "
                     r"catch \{ exit 1223 \}", args[3])
    assert m and m.group(1) == exe, args[3]
    # The settings file was a temporary of its own, gone after the run.
    temp = m.group(2)
    assert re.search(r"\\tovmira-\d+-\d+\.ini$", temp), temp
    local = os.path.join(rig.prefix, "drive_c", *temp[3:].split("\\"))
    assert not os.path.exists(local) and not os.path.exists(os.path.dirname(local)), local


def test_start_service_runs_sc_through_the_elevation(rig):
    wait_for(lambda: "Start service" in rig.roots(), 20, "the menu of a missing service")
    rig.pick("Start service")

    def sc_runs():
        try:
            with open(rig.standin_log, encoding="utf-8") as f:
                return [line.rstrip("\n").split("\t") for line in f if "sc.exe" in line]
        except FileNotFoundError:
            return []
    runs = wait_for(sc_runs, 20, "the service start")
    assert runs == [["-NoProfile", "-Command",
                     "Start-Process sc.exe -ArgumentList 'start TovmiraVPNRera' -Verb RunAs -WindowStyle Hidden"]]


def test_icon_added_again_when_the_shell_comes_back(rig):
    wait_for(rig.docked_icon, 20, "the icon in trayer")
    helper = os.path.join(WINBUILD, "shell_restart.exe")
    assert rig.wine(helper, "drop").returncode == 0
    wait_for(lambda: rig.docked_icon() is None, 20, "the icon gone with the shell")
    assert rig.wine(helper, "announce").returncode == 0
    wait_for(rig.docked_icon, 20, "the icon back after TaskbarCreated")
    tooltip_is(rig, f"{APP}\n⚠ service not running")
