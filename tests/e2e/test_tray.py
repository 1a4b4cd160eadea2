"""The tray under Xvfb with a real tray host (trayer), against a scripted control port.

The tray and the fake control server share a namespace of their own; stubs of mumble,
xdg-open, pkexec and systemctl come first on the tray's PATH and record how they were run.
Screenshots of the icon are kept in the build folder as artefacts."""

import json
import os
import shutil
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from meshlab import IP, Desktop, sh, tray_namespace  # noqa: E402
from netns import require_root  # noqa: E402

SRC = os.environ.get("TOVMIRA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("TOVMIRA_BUILD_DIR", os.path.join(SRC, "build", "linux"))
TRAY = os.path.join(BUILD, "tovmira-tray")
SERVER = os.path.join(SRC, "tests", "fakes", "control_server.py")
ARTEFACTS = os.path.join(BUILD, "artefacts", "tray")

STATE_COLOURS = {"off": (0x8A, 0x93, 0xA3), "busy": (0xFF, 0xB3, 0x00), "on": (0x3D, 0xDC, 0x84)}

THREE_PEERS = ("Bob\t10.77.0.3\t23\tdirect\t0.1.30\t\t\twindows/x86_64\t64739\n"
               "a/b & c@d\t10.77.0.4\t7\trelay\t0.1.30\t\t\tlinux/x86_64\t\n"
               "dave\t\t\tconnecting\t\n")


def wait_for(cond, timeout=8, what="condition"):
    end = time.time() + timeout
    while time.time() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class TrayRig:
    def __init__(self):
        self.desk = Desktop()
        self.ns = None
        try:
            self.desk.start_tray_host()
            self.ns = tray_namespace()
        except Exception:
            self.desk.close()
            raise
        self.tmp = self.desk.tmp
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(self.data, mode=0o750)
        self.token = os.urandom(24).hex()
        with open(os.path.join(self.data, "ipc.token"), "w") as f:
            f.write(self.token + "\n")
        os.chmod(os.path.join(self.data, "ipc.token"), 0o640)
        self.script_file = os.path.join(self.tmp, "script.json")
        self.record_file = os.path.join(self.tmp, "record.jsonl")
        self.stub_log = os.path.join(self.tmp, "stubs.log")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.stubs = os.path.join(self.tmp, "stubs")
        os.makedirs(self.stubs)
        for name in ("xdg-open", "systemctl"):
            self._stub(name, f'echo "{name} $*" >> {self.stub_log}\n')
        # The voice client outlives the tray, holding whatever descriptors it inherited.
        self._stub("mumble", f'echo "mumble $*" >> {self.stub_log}\nsleep 30 >/dev/null 2>&1 </dev/null &\n'
                              f'echo $! >> {self.tmp}/lingering.pids\n')
        # Elevation: granted unless the refuse file exists (then 126, as when the user says no).
        # The system's systemctl is only recorded, never run.
        self._stub("pkexec", f'echo "pkexec $*" >> {self.stub_log}\n'
                             f'[ -e {self.tmp}/refuse ] && exit 126\n'
                             f'[ "$1" = /usr/bin/systemctl ] && exit 0\nexec "$@"\n')
        self.set_script(status="state=stopped\nerror=")
        self.server = None
        self.tray = None
        self.tray_log = os.path.join(self.tmp, "tray.log")
        self.icon = None
        self.shot = 0

    def _stub(self, name, body):
        path = os.path.join(self.stubs, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)

    def env(self):
        return {"DISPLAY": self.desk.display, "TOVMIRA_DIR": self.data, "HOME": self.home,
                "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
                "PATH": self.stubs + ":/usr/sbin:/usr/bin:/sbin:/bin"}

    def in_ns(self, args):
        return [IP, "netns", "exec", self.ns, "env", "-i"] + [f"{k}={v}" for k, v in self.env().items()] + args

    # control port
    def set_script(self, **words):
        tmp = self.script_file + ".tmp"
        with open(tmp, "w") as f:
            json.dump({w.replace("_", "-"): v for w, v in words.items()}, f)
        os.replace(tmp, self.script_file)

    def ensure_server(self):
        if not self.server:
            self.start_server()

    def start_server(self):
        self.server = subprocess.Popen(self.in_ns(["/usr/bin/python3", SERVER, "47820",
                                                   os.path.join(self.data, "ipc.token"), self.script_file,
                                                   self.record_file]),
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert self.server.stdout.readline().strip() == "ready"

    def stop_server(self):
        if self.server and self.server.poll() is None:
            self.server.kill()
            self.server.wait(timeout=10)
        self.server = None

    def records(self):
        try:
            with open(self.record_file) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def words(self, skip_polls=True):
        return [(r["word"] + " " + r["arg"]).strip() for r in self.records()
                if not (skip_polls and r["word"] in ("status", "peers"))]

    def settled(self):
        """Returns once a status reply given after now has been handled: the poll after the
        next one is only sent then."""
        n = sum(r["word"] == "status" for r in self.records())
        wait_for(lambda: sum(r["word"] == "status" for r in self.records()) >= n + 2, 8, "two status polls")

    def clear_records(self):
        open(self.record_file, "w").close()

    def stub_lines(self):
        try:
            with open(self.stub_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # the tray
    def start_tray(self):
        self.tray = subprocess.Popen(self.in_ns([TRAY]), stdout=open(self.tray_log, "ab"), stderr=subprocess.STDOUT)
        self.icon = wait_for(self.find_icon, what="the tray icon")

    def find_icon(self):
        r = self.desk.x("xdotool", "search", "--classname", "tovmira", check=False)
        for wid in r.stdout.split():
            if "TOVMIRA_MENU(" in self.desk.x("xprop", "-id", wid, "TOVMIRA_MENU", check=False).stdout:
                return wid
        return None

    def prop(self, name):
        out = self.desk.x("xprop", "-id", self.icon, name, check=False).stdout
        if "=" not in out:
            return None
        return json.loads(out.split("=", 1)[1].strip())  # a quoted string with C escapes

    def menu(self):
        """Rows (depth, text, enabled, tick) of the published menu."""
        text = self.prop("TOVMIRA_MENU") or ""
        rows = []
        for line in text.splitlines():
            d, t, e, k = line.split("\t")
            rows.append((int(d), t, e == "1", k))
        return rows

    def item(self, text):
        return next(r for r in self.menu() if r[1] == text)

    def tooltip(self):
        return self.prop("_NET_WM_NAME")

    def geometry(self, wid):
        out = self.desk.x("xwininfo", "-id", wid).stdout
        g = {}
        for line in out.splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height", "Map State"):
                if line.startswith(key + ":"):
                    g[key] = line.split(":", 1)[1].strip()
        return g

    def centre_colour(self, name):
        g = self.geometry(self.icon)
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, f"{self.shot:02d}-{name}.png")
        self.shot += 1
        self.desk.x("import", "-window", self.icon, "png:" + path)
        out = self.desk.x("convert", path, "-format",
                          f"%[fx:int(255*p{{{int(g['Width']) // 2},{int(g['Height']) // 2}}}.r)] "
                          f"%[fx:int(255*p{{{int(g['Width']) // 2},{int(g['Height']) // 2}}}.g)] "
                          f"%[fx:int(255*p{{{int(g['Width']) // 2},{int(g['Height']) // 2}}}.b)]", "info:").stdout
        return tuple(int(v) for v in out.split())

    def viewable(self, wid):
        r = self.desk.x("xwininfo", "-id", wid, check=False)
        return r.returncode == 0 and "IsViewable" in r.stdout

    def root_children(self):
        out = self.desk.x("xwininfo", "-root", "-children").stdout
        return {l.split()[0] for l in out.splitlines() if l.strip().startswith("0x")}

    def pick(self, *path):
        """Clicks the icon and picks the item at `path` (texts from the top) with the keyboard."""
        rows = self.menu()
        start, depth, keys = 0, 0, []
        for n, want in enumerate(path):
            level = []
            i = start
            while i < len(rows) and rows[i][0] >= depth:
                if rows[i][0] == depth:
                    level.append(i)
                i += 1
            active = [i for i in level if rows[i][2] and rows[i][1] != "sep"]
            target = next(i for i in active if rows[i][1] in (want, want + ">"))
            idx = active.index(target)
            keys += ["Down"] * (idx + 1) if n == 0 else ["Right"] + ["Down"] * idx
            start, depth = target + 1, depth + 1
        g = self.geometry(self.icon)
        before = self.root_children()
        x = int(g["Absolute upper-left X"]) + int(g["Width"]) // 2
        y = int(g["Absolute upper-left Y"]) + int(g["Height"]) // 2
        self.desk.x("xdotool", "mousemove", str(x), str(y), "click", "1")
        popup = wait_for(lambda: self.root_children() - before, 3, "the popup")
        time.sleep(0.15)
        for k in keys + ["Return"]:
            self.desk.x("xdotool", "key", k)
            time.sleep(0.05)
        # The popup's windows go away (or are unmapped); windows the pick opens may stay.
        wait_for(lambda: not any(self.viewable(w) for w in popup), 3, "the popup to close")

    def error_box(self):
        r = self.desk.x("xdotool", "search", "--name", "Error$", check=False)
        return r.stdout.split()[0] if r.stdout.split() else None

    def close_box(self, wid):
        # The main button sits 20 px from the right edge, 28 px under the text view.
        g = self.geometry(wid)
        w, h = int(g["Width"]), int(g["Height"])
        self.desk.x("xdotool", "mousemove", "--window", wid, str(w - 50), str(h - 32), "click", "1")
        wait_for(lambda: not self.error_box(), 3, "the box to close")

    def close(self):
        try:
            with open(os.path.join(self.tmp, "lingering.pids")) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), 9)
                    except OSError:
                        pass
        except FileNotFoundError:
            pass
        if self.tray and self.tray.poll() is None:
            self.tray.kill()
            self.tray.wait(timeout=10)
        self.stop_server()
        if self.ns:
            sh(IP, "netns", "del", self.ns, check=False)
        if os.path.exists(self.tray_log):
            os.makedirs(ARTEFACTS, exist_ok=True)
            shutil.copy(self.tray_log, os.path.join(ARTEFACTS, "tray.log"))
        self.desk.close()


@pytest.fixture(scope="module")
def rig():
    require_root()
    for tool in ("Xvfb", "trayer", "xdotool", "xclip", "import"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} missing")
    r = TrayRig()
    try:
        r.start_tray()
        yield r
    finally:
        r.close()


def test_states_show_in_tooltip_menu_and_icon(rig):
    # No control port yet: the request fails.
    wait_for(lambda: rig.tooltip() == "Tovmira VPN Rera\n⚠ service not running", what="failed status")
    assert rig.item("Start service")[2]
    assert not rig.item("Logs…")[2] and not rig.item("Open data folder")[2]
    assert rig.centre_colour("failed") == STATE_COLOURS["off"]

    rig.set_script(status="state=stopped\nerror=", peers="")
    rig.start_server()
    wait_for(lambda: rig.tooltip() == "Tovmira VPN Rera\n○ Disconnected", what="stopped")
    assert rig.item("Connect")[2] and rig.item("Logs…")[2]
    assert all(r["ok"] for r in rig.records()), "the token reaches the owner's server"

    rig.set_script(status="state=connecting\nerror=MQTT broker: not authorised", peers="")
    wait_for(lambda: rig.tooltip() == "Tovmira VPN Rera\n◌ MQTT broker: not authorised", what="connecting")
    assert rig.item("Disconnect")
    assert rig.centre_colour("busy") == STATE_COLOURS["busy"]

    rig.set_script(status="state=connected\nip=10.77.0.2\nname=Ana\nerror=", peers=THREE_PEERS)
    wait_for(lambda: rig.tooltip() == "Tovmira VPN Rera\n● Connected — 10.77.0.2 • 3 device(s)", what="connected")
    rows = rig.menu()
    texts = [r[1] for r in rows]
    assert "Devices (3)>" in texts
    assert "⇄ ⊞ Bob   25 ms direct>" in texts
    # Texts from peers are shown as given: no '/' splits the menu, '&' and '@' stay.
    assert "⤳ 🐧 a/b & c@d   7 ms relay>" in texts
    assert "Name: a/b & c@d" in texts
    assert "… dave   … connecting>" in texts
    assert "⊞ Bob (port 64739)" in texts
    # The popup's own dividers: one after each group, the Voice chat submenu's included.
    root = [r[1] for r in rows if r[0] == 0]
    assert root.count("sep") == 3, root
    assert root[root.index(next(t for t in root if t.startswith("Voice chat"))) + 1] == "sep", root
    assert rig.centre_colour("on") == STATE_COLOURS["on"]


def test_copy_ip_and_a_device_with_special_characters(rig):
    rig.ensure_server()
    rig.set_script(status="state=connected\nip=10.77.0.2\nname=Ana\nerror=", peers=THREE_PEERS)
    wait_for(lambda: rig.item("Copy my virtual IP")[2], what="copy enabled")
    rig.pick("Copy my virtual IP")
    wait_for(lambda: rig.desk.x("xclip", "-selection", "clipboard", "-o", check=False).stdout == "10.77.0.2",
             what="the clipboard")
    rig.pick("Devices (3)", "⤳ 🐧 a/b & c@d   7 ms relay", "Copy IP 10.77.0.4")
    wait_for(lambda: rig.desk.x("xclip", "-selection", "clipboard", "-o", check=False).stdout == "10.77.0.4",
             what="the device's address")


def test_voice_chat_starts_mumble_with_the_address(rig):
    rig.ensure_server()
    rig.set_script(status="state=connected\nip=10.77.0.2\nname=Ana María\nerror=", peers=THREE_PEERS)
    rig.settled()
    assert any(r[1] == "⊞ Bob (port 64739)" for r in rig.menu())
    rig.pick("Voice chat (Mumble)", "⊞ Bob (port 64739)")
    wait_for(lambda: "mumble mumble://Ana-Mar%C3%ADa@10.77.0.3:64739/?version=1.2.0" in rig.stub_lines(),
             what="mumble started")


def test_connect_disconnect_and_start_service(rig):
    rig.ensure_server()
    rig.set_script(status="state=stopped\nerror=", peers="", start="OK", stop="OK")
    wait_for(lambda: rig.tooltip() == "Tovmira VPN Rera\n○ Disconnected", what="stopped")
    rig.clear_records()
    rig.pick("Connect")
    wait_for(lambda: "start" in rig.words(), what="start sent")
    wait_for(lambda: rig.item("Connecting…"), what="progress shown")
    assert not rig.item("Connecting…")[2] and not rig.item("Join a network…")[2]
    rig.set_script(status="state=connected\nip=10.77.0.2\nerror=", peers="", start="OK", stop="OK")
    wait_for(lambda: any(r[1] == "Disconnect" and r[2] for r in rig.menu()), what="connected")
    rig.pick("Disconnect")
    wait_for(lambda: "stop" in rig.words(), what="stop sent")
    rig.set_script(status="state=stopped\nerror=", peers="")
    wait_for(lambda: any(r[1] == "Connect" and r[2] for r in rig.menu()), what="disconnected")

    rig.stop_server()
    wait_for(lambda: any(r[1] == "Start service" and r[2] for r in rig.menu()), what="service gone")
    rig.pick("Start service")
    # systemctl comes from the system's folders, not from the stubs first on PATH
    wait_for(lambda: "pkexec /usr/bin/systemctl start tovmira" in rig.stub_lines(), what="service start")
    rig.start_server()
    wait_for(lambda: any(r[1] == "Connect" and r[2] for r in rig.menu()), what="service answers")


def test_start_at_boot_on_off_and_failing(rig):
    rig.ensure_server()
    entry = os.path.join(rig.home, ".config", "autostart", "TovmiraVPNRera.desktop")
    rig.set_script(status="state=stopped\nerror=", peers="", autoconnect="OK")
    wait_for(lambda: rig.item("Start at boot")[2], what="menu")
    rig.clear_records()
    rig.pick("Start at boot")
    wait_for(lambda: "autoconnect 1" in rig.words(), what="autoconnect 1")
    assert os.path.exists(entry)
    with open(entry) as f:
        assert f'Exec="{os.path.realpath(TRAY)}"' in f.read()
    wait_for(lambda: rig.item("Start at boot")[3] == "1", what="ticked")
    rig.pick("Start at boot")
    wait_for(lambda: "autoconnect 0" in rig.words(), what="autoconnect 0")
    assert not os.path.exists(entry)

    rig.set_script(status="state=stopped\nerror=", peers="", autoconnect="ERR not permitted")
    rig.pick("Start at boot")
    box = wait_for(rig.error_box, what="the error box")
    props = rig.desk.x("xprop", "-id", box, "WM_CLASS", "_NET_WM_ICON", "_NET_WM_NAME").stdout
    assert 'WM_CLASS(STRING) = "tovmira"' in props
    assert "Icon (64 x 64)" in props
    assert '"Tovmira VPN Rera — Error"' in props
    g = rig.geometry(box)
    assert g["Width"] == "484" and 120 <= int(g["Height"]) <= 124  # one line: text view height 44 to 48
    rig.close_box(box)
    wait_for(lambda: rig.item("Start at boot")[3] == "0", what="tick restored")
    assert not os.path.exists(entry)


def test_hostile_data_folder_replies_never_reach_the_opener(rig):
    rig.ensure_server()
    a_file = os.path.join(rig.tmp, "a-file")
    open(a_file, "w").close()
    for reply in ("-x", "https://example.invalid/", a_file, "relative"):
        rig.set_script(status="state=stopped\nerror=", peers="", datadir=reply)
        wait_for(lambda: rig.item("Open data folder")[2], what="enabled")
        rig.pick("Open data folder")
        wait_for(lambda: "datadir" in rig.words(), what="datadir asked")
        rig.clear_records()
    time.sleep(0.3)  # the opener runs on a thread of its own
    assert not [l for l in rig.stub_lines() if l.startswith("xdg-open")]
    rig.set_script(status="state=stopped\nerror=", peers="", datadir=rig.data)
    rig.pick("Open data folder")
    wait_for(lambda: f"xdg-open {rig.data}" in rig.stub_lines(), what="the folder opened")


def test_second_tray_exits_quietly(rig):
    r = subprocess.run(rig.in_ns([TRAY]), capture_output=True, timeout=10)
    assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""


def test_icon_docks_again_when_the_host_restarts(rig):
    rig.ensure_server()
    def docked():
        parent = [l for l in rig.desk.x("xwininfo", "-tree", "-id", rig.icon).stdout.splitlines()
                  if "Parent window id" in l]
        return parent and "root window" not in parent[0] and rig.geometry(rig.icon).get("Map State") == "IsViewable"

    assert docked()
    rig.desk.stop_tray_host()
    rig.desk.start_tray_host()
    wait_for(docked, what="docked again")
    rig.set_script(status="state=connected\nip=10.77.0.2\nerror=", peers="")
    wait_for(lambda: rig.centre_colour("redocked") == STATE_COLOURS["on"], what="drawn again")


def test_exit_sends_stop_and_ends_without_waiting_for_a_hung_poll(rig):
    rig.ensure_server()
    rig.set_script(status="HANG", peers="", stop="OK")
    rig.clear_records()
    wait_for(lambda: "status" in rig.words(skip_polls=False), what="a status poll")  # now held
    rig.pick("Exit")
    assert rig.tray.wait(timeout=5) == 0
    assert "stop" in rig.words()
    # The Mumble started earlier still runs; it must not hold the single-instance port.
    rig.set_script(status="state=stopped\nerror=", peers="")
    assert os.path.exists(os.path.join(rig.tmp, "lingering.pids"))
    rig.start_tray()
    assert rig.tray.poll() is None
