"""The Windows tray (tovmira-tray.exe) under Wine on Xvfb, docked in trayer, against a Linux
daemon in the same namespace. Wine has no PowerShell: a stand-in powershell.exe in the
prefix's system folder records its arguments and runs the RunAs target unelevated. The tray
publishes its menu, read back from the native popup it builds, and its tooltip in the files
named by TOVMIRA_MENU_FILE."""

import base64
import os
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
from test_tray import ARTEFACTS, wait_for  # noqa: E402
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

    def popup(self):
        """The popup menu's window while it is open (Wine shows it as a nameless window)."""
        out = self.desk.x("xwininfo", "-root", "-children").stdout
        for m in re.finditer(r"^\s*(0x[0-9a-f]+) \(has no name\): \(\"tovmira-tray\.exe\" \"tovmira-tray\.exe\"\)\s+"
                             r"(\d+)x(\d+)", out, re.M):
            if int(m.group(2)) > 60 and int(m.group(3)) > 60:
                return m.group(1)
        return None

    def pick(self, text):
        """Opens the popup with a click on the icon and picks a root item with the keyboard."""
        roots = self.roots()
        assert text in roots, roots
        steps = [t for t in roots if t != "sep"].index(text) + 1
        icon = self.docked_icon()
        self.desk.x("xdotool", "mousemove", "--window", icon, "8", "8", "click", "1")
        # The keys must reach the popup, which a busy tray opens a moment later.
        wait_for(self.popup, 10, "the popup")
        time.sleep(0.3)
        self.desk.x("xdotool", "key", "--delay", "60", *(["Down"] * steps), "Return")
        time.sleep(0.3)

    def screen(self, name):
        """The whole screen, for what is not one window (the popup menu, a box over a window)."""
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, f"screen-{name}.png")
        self.desk.x("import", "-window", "root", "png:" + path)
        return path

    def popup_shot(self, name):
        """The popup as a click on the icon opens it, on the screen; then closed again."""
        self.desk.x("xdotool", "mousemove", "--window", self.docked_icon(), "8", "8", "click", "1")
        wait_for(self.popup, 10, "the popup")
        time.sleep(0.5)
        path = self.screen(name)
        self.desk.x("xdotool", "key", "Escape")
        time.sleep(0.3)
        return path

    def box(self, kind):
        """A message box of the tray: (window, its geometry), once it shows."""
        title = APP if kind == "Info" else f"{APP} — {kind}"
        try:
            wid = self.window(title, timeout=20)
        except AssertionError as e:
            shown = [l for l in self.desk.x("xwininfo", "-root", "-tree").stdout.splitlines() if "(" in l][:30]
            self.screen("failure")
            raise AssertionError(f"{e}; windows: {shown}; tray log:\n{self.log()}") from None
        time.sleep(0.5)  # drawn
        return wid, self.geometry(wid)

    def box_text(self, wid, g, want):
        """Whether the box's text, through its Copy button and the clipboard, is `want`."""
        self.click(wid, 115, int(g["Height"]) - 32)
        got = ""
        end = time.time() + 10
        while time.time() < end and got != want:
            got = self.desk.x("xclip", "-selection", "clipboard", "-o", check=False).stdout
            time.sleep(0.2)
        assert got == want, got
        return True

    def press_ok(self, wid, g):
        self.click(wid, int(g["Width"]) - 65, int(g["Height"]) - 32)

    def without_scroll_bar(self, path):
        """No vertical bar in the text view (x 460..470 of a 400-wide view at 70): nothing in that
        strip stands off the view's background."""
        out = self.desk.x("convert", path, "-crop", "8x26+461+20", "txt:-").stdout
        far = [l for l in out.splitlines()[1:]
               if (m := re.search(r"\((\d+),(\d+),(\d+)", l))
               and any(abs(int(v) - w) > 20 for v, w in zip(m.groups(), (0x14, 0x1B, 0x24)))]
        return not far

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
    for tool in ("Xvfb", "trayer", "xdotool", "xwininfo", "import", "convert", "xclip"):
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


def centre(g):
    return (int(g["Absolute upper-left X"]) + int(g["Width"]) // 2,
            int(g["Absolute upper-left Y"]) + int(g["Height"]) // 2)


def test_boxes_over_their_window_and_the_saved_note_after_the_window_went(rig):
    wait_for(lambda: "Connect" in rig.roots(), 20, "the stopped menu")
    rig.pick("Settings…")
    wid = rig.window(f"{APP} — Settings")
    w, h = rig.size(wid)
    # Away from the middle of the screen, where a box would stand anyway.
    rig.desk.x("xdotool", "windowmove", wid, "40", "30")
    wait_for(lambda: rig.geometry(wid)["Absolute upper-left X"] == "40", 10, "the window moved")
    time.sleep(0.5)
    # The router warning belongs to Settings: over it, not in the screen's corner.
    rig.click(wid, 240, 451)  # Open port on router (NAT-PMP/PCP)
    box, g = rig.box("Warning")
    rig.screen("wine-warning-over-settings")
    bx, by = centre(g)
    sx, sy = centre(rig.geometry(wid))
    assert abs(bx - sx) <= 2 and abs(by - sy) <= 2, (g, rig.geometry(wid))
    rig.click(box, 120, int(g["Height"]) - 32)  # Cancel
    wait_for(lambda: rig.gone(f"{APP} — Warning"), 10, "the warning closed")
    # A name the save tidies: the note comes after the window went, in the middle of the screen.
    rig.click(wid, 400, 579)  # Device name
    rig.desk.x("xdotool", "key", "ctrl+a")
    rig.desk.x("xdotool", "type", "--delay", "20", "Win!")
    rig.click(wid, 340, h - 31)  # Save
    box, g = rig.box("Info")
    assert rig.gone(f"{APP} — Settings"), "the window is hidden before the box shows"
    path = rig.screenshot(box, "wine-saved-note")
    rig.screen("wine-saved-note")
    bx, by = centre(g)
    assert abs(bx - 640) <= 2 and 150 < by < 650, g
    assert rig.without_scroll_bar(path), "a one-line note has no scroll bar"
    assert rig.box_text(box, g, "Saved. The device name was saved as “Win”.")
    rig.press_ok(box, g)
    wait_for(lambda: rig.gone(APP), 10, "the box closed")
    assert fields(rig.dev.request("getcfg")).get("name") == "Win"


def test_a_hung_service_times_out_in_the_systems_words(rig):
    wait_for(lambda: "Connect" in rig.roots(), 20, "the stopped menu")
    os.kill(rig.dev.pid(), signal.SIGSTOP)
    try:
        words = "⚠ A connection attempt failed because the connected"  # the line is cut at 60
        wait_for(lambda: rig.roots() and rig.roots()[0].startswith(words), 50, "the time-out on the status line")
        tip = rig.tooltip()
        assert tip.startswith(f"{APP}\n{words}") and "Unknown error" not in tip, tip
        rig.popup_shot("wine-hung-service")
    finally:
        os.kill(rig.dev.pid(), signal.SIGCONT)
    tooltip_is(rig, f"{APP}\n○ Disconnected", timeout=40)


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
    # (removed when the run has returned to the tray, a moment after the core saved)
    wait_for(lambda: not os.path.exists(local) and not os.path.exists(os.path.dirname(local)), 10,
             f"{local} gone")


def test_the_core_comes_from_beside_the_tray_else_the_install_folder(rig):
    tooltip_is(rig, f"{APP}\n⚠ service not running")
    core = os.path.join(rig.bin, "tovmira.exe")
    installed = os.path.join(rig.prefix, "drive_c", "Program Files", "TovmiraVPNRera")
    os.rename(core, core + ".away")
    try:
        rig.pick("Settings…")
        box, g = rig.box("Error")
        path = rig.screenshot(box, "wine-core-missing")
        assert rig.box_text(box, g, "Cannot read settings: tovmira.exe not found next to tovmira-tray.exe")
        assert rig.without_scroll_bar(path)
        bx, by = centre(g)
        assert abs(bx - 640) <= 2 and 150 < by < 650, g
        rig.press_ok(box, g)
        wait_for(lambda: rig.gone(f"{APP} — Error"), 10, "the box closed")
        with open(rig.standin_log, encoding="utf-8") as f:
            assert not [l for l in f if "config-export" in l], "no elevation for a core that is not there"
        # An installed core in the service's folder under %ProgramFiles% does.
        os.makedirs(installed, exist_ok=True)
        shutil.copy2(core + ".away", os.path.join(installed, "tovmira.exe"))
        rig.pick("Settings…")
        wid = rig.window(f"{APP} — Settings", timeout=20)
        rig.screenshot(wid, "wine-settings-installed-core")
        rig.click(wid, 60, rig.size(wid)[1] - 31)  # Cancel
        wait_for(lambda: rig.gone(f"{APP} — Settings"), 10, "the window closed")
    finally:
        os.rename(core + ".away", core)
        shutil.rmtree(installed, ignore_errors=True)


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
