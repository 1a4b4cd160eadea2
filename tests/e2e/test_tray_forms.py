"""The tray's windows under Xvfb with a real tray host, against the scripted control port:
clicks at the windows' own coordinates, texts typed with xdotool, what reaches the control
port, the stubs and the clipboard. A screenshot of each filled window is kept as an artefact
and its main button is checked loosely for the accent colour."""

import base64
import os
import re
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_tray import ARTEFACTS, TRAY, TrayRig, wait_for  # noqa: E402
from netns import require_root  # noqa: E402
import shutil  # noqa: E402

APP = "Tovmira VPN Rera"
ACCENT = (0x2E, 0xC4, 0xB6)
ERROR_RED = (0xFF, 0x6B, 0x6B)
GETCFG = "secret=s3cret\r\ntopic=room\nmqtt_tls=TRUE\nmqtt_verify=yes\nname=Box\nport_mapping=false\n"


class FormsRig(TrayRig):
    @staticmethod
    def title_pattern(title):
        # xdotool's regex works on bytes here: the dash between name and window is three of them
        return "^" + re.escape(title).replace("—", ".*") + "$"

    def window(self, title, timeout=8):
        def find():
            r = self.desk.x("xdotool", "search", "--onlyvisible", "--name", self.title_pattern(title), check=False)
            ids = r.stdout.split()
            return ids[0] if ids else None
        return wait_for(find, timeout, f"window {title!r}")

    def gone(self, title):
        r = self.desk.x("xdotool", "search", "--onlyvisible", "--name", self.title_pattern(title), check=False)
        return not r.stdout.split()

    def root_children(self):
        # The menu's popup, without the windows it opens (they stay once built)
        out = self.desk.x("xwininfo", "-root", "-children").stdout
        return {l.split()[0] for l in out.splitlines()
                if l.strip().startswith("0x") and f'"{APP} ' not in l and f'"About {APP}"' not in l}

    def pick(self, *path):
        # A click that lands while a window of ours is still going away may open no popup; then
        # nothing was picked and a second click is safe.
        try:
            super().pick(*path)
        except AssertionError as e:
            if not str(e).endswith("the popup"):
                raise
            time.sleep(0.3)
            super().pick(*path)

    def size(self, wid):
        g = self.geometry(wid)
        return int(g["Width"]), int(g["Height"])

    def click(self, wid, x, y):
        self.desk.x("xdotool", "mousemove", "--window", wid, str(x), str(y), "click", "1")
        time.sleep(0.15)

    def type(self, text):
        self.desk.x("xdotool", "type", "--delay", "10", text)
        time.sleep(0.15)

    def screenshot(self, wid, name):
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, f"window-{name}.png")
        self.desk.x("import", "-window", wid, "png:" + path)
        return path

    def colour_near(self, path, x, y, want, box=6, tolerance=48):
        """Whether some pixel of the box around (x, y) is within `tolerance` of `want` per channel."""
        out = self.desk.x("convert", path, "-crop", f"{2 * box}x{2 * box}+{x - box}+{y - box}", "txt:-").stdout
        for line in out.splitlines()[1:]:
            m = re.search(r"\((\d+),(\d+),(\d+)", line)
            if m and all(abs(int(v) - w) <= tolerance for v, w in zip(m.groups(), want)):
                return True
        return False

    def records_of(self, word):
        return [r for r in self.records() if r["word"] == word]


@pytest.fixture(scope="module")
def rig():
    require_root()
    for tool in ("Xvfb", "trayer", "xdotool", "xclip", "import", "convert"):
        if not shutil.which(tool):
            pytest.skip(f"{tool} missing")
    r = FormsRig()
    try:
        r.set_script(status="state=stopped\nerror=", peers="", getcfg=GETCFG)
        r.start_server()
        # The first window comes from the command line, as a second start would ask for it.
        r.tray = subprocess.Popen(r.in_ns([TRAY, "--open", "settings"]), stdout=open(r.tray_log, "ab"),
                                  stderr=subprocess.STDOUT)
        r.icon = wait_for(r.find_icon, what="the tray icon")
        yield r
    finally:
        r.close()


def test_settings_from_the_command_line_filled_and_saved(rig):
    wid = rig.window(f"{APP} — Settings")
    w, h = rig.size(wid)
    assert (w, h) == (594, 740)  # 800 pixels of screen, no work area set
    path = rig.screenshot(wid, "settings")
    assert rig.colour_near(path, 420, h - 31, ACCENT), "Save && Connect in the accent colour"
    rig.clear_records()
    rig.click(wid, 340, h - 31)  # Save
    rec = wait_for(lambda: rig.records_of("setcfg"), what="setcfg")
    text = base64.b64decode(rec[0]["arg"]).decode()
    lines = text.splitlines()
    assert len(lines) == 23 and text.endswith("\n")
    assert lines[0] == "secret=s3cret" and lines[1] == "topic=room"
    assert "mqtt_tls=true" in lines and "mqtt_verify=true" in lines and "port_mapping=false" in lines
    assert "name=Box" in lines


def test_settings_error_in_red_and_cancel_while_connecting(rig):
    rig.set_script(status="state=stopped\nerror=", peers="", getcfg=GETCFG, setcfg="ERR bad port")
    rig.pick("Settings…")
    wid = rig.window(f"{APP} — Settings")
    w, h = rig.size(wid)
    rig.click(wid, 485, h - 31)  # Save && Connect
    time.sleep(0.6)
    path = rig.screenshot(wid, "settings-error")
    assert rig.colour_near(path, 30, h - 80, ERROR_RED, box=10), "the error line in red"

    rig.set_script(status="state=connecting\nerror=", peers="", getcfg=GETCFG, setcfg="OK", start="OK", stop="OK")
    rig.clear_records()
    rig.click(wid, 485, h - 31)
    wait_for(lambda: "start" in rig.words(), what="start after the save")
    rig.click(wid, 70, h - 31)  # Cancel
    wait_for(lambda: "stop" in rig.words(), what="stop on cancel")
    wait_for(lambda: rig.gone(f"{APP} — Settings"), what="hidden")


def test_invite_long_code_reaches_the_clipboard(rig):
    rig.set_script(status="state=stopped\nerror=", peers="", invite="zel1:LONGCODE", pair_status="none")
    rig.pick("Invite a device…")
    wid = rig.window(f"{APP} — Invite a device")
    wait_for(lambda: "pair-status" in rig.words(), what="pair-status on show")
    path = rig.screenshot(wid, "invite")
    assert rig.colour_near(path, 40, 117, ACCENT), "Create short code in the accent colour"
    rig.click(wid, 115, 427)  # Copy long code
    wait_for(lambda: rig.desk.x("xclip", "-selection", "clipboard", "-o", check=False).stdout == "zel1:LONGCODE",
             what="the long code on the clipboard")
    rig.click(wid, 490, 529)  # Close
    wait_for(lambda: rig.gone(f"{APP} — Invite a device"), what="hidden")


def long_code(tmp):
    """An open invite code made by the real core from a small network."""
    core = os.environ.get("TOVMIRA_BIN", os.path.join(os.path.dirname(TRAY), "tovmira"))
    src = os.path.join(tmp, "inviter")
    os.makedirs(src, exist_ok=True)
    env = dict(os.environ, TOVMIRA_DIR=src)
    subprocess.run([core, "config-import", "-"], input="secret=join-e2e-secret-0042\ntopic=/e2e/join/\n"
                   "mqtt=127.0.0.1:1883\n", text=True, env=env, check=True, capture_output=True)
    return subprocess.run([core, "invite"], env=env, check=True, capture_output=True, text=True).stdout.strip()


def test_join_without_the_service_imports_through_the_elevation(rig):
    code = long_code(rig.tmp)
    rig.stop_server()
    wait_for(lambda: any(r[1] == "Start service" and r[2] for r in rig.menu()), what="service gone")
    rig.pick("Join a network…")
    wid = rig.window(f"{APP} — Join a network")
    rig.click(wid, 280, 138)
    rig.type(code)
    path = rig.screenshot(wid, "join")
    assert rig.colour_near(path, 400, 427, ACCENT)
    rig.click(wid, 305, 427)  # Save only
    line = wait_for(lambda: next((l for l in rig.stub_lines() if l.startswith("pkexec ") and "config-import" in l), None),
                    what="the elevated import")
    assert f"/usr/bin/env TOVMIRA_DIR={rig.data} " in line
    ini = line.split("config-import ", 1)[1].split()[0]
    assert ini.endswith(".ini")
    wait_for(lambda: not os.path.exists(ini) and not os.path.exists(os.path.dirname(ini)), what="the file removed")
    box = rig.window(APP)  # "Saved. Connect from the tray menu when you are ready."
    assert rig.gone(f"{APP} — Join a network")
    w, h = rig.size(box)
    rig.click(box, w - 50, h - 32)
    wait_for(lambda: rig.gone(APP), what="the box closed")
    core = os.environ.get("TOVMIRA_BIN", os.path.join(os.path.dirname(TRAY), "tovmira"))
    exported = subprocess.run([core, "config-export"], env=dict(os.environ, TOVMIRA_DIR=rig.data),
                              capture_output=True, text=True).stdout
    assert "topic=/e2e/join/\n" in exported and "secret=join-e2e-secret-0042\n" in exported
    rig.start_server()


def test_about_opens_the_project_page(rig):
    rig.ensure_server()
    rig.pick(f"About {APP}")
    wid = rig.window(f"About {APP}")
    path = rig.screenshot(wid, "about")
    assert rig.colour_near(path, 130, 272, ACCENT)
    rig.click(wid, 220, 272)  # Open on GitHub
    wait_for(lambda: "xdg-open https://github.com/tovmira/tovmira" in rig.stub_lines(), what="the opener")
    rig.click(wid, 220, 334)  # Close
    wait_for(lambda: rig.gone(f"About {APP}"), what="hidden")
    # Reopened, it is the same window drawn the same way (loosely: fonts differ between hosts).
    rig.pick(f"About {APP}")
    wid = rig.window(f"About {APP}")  # FLTK makes a new X window for each show
    again = rig.screenshot(wid, "about-again")
    r = rig.desk.x("compare", "-metric", "RMSE", path, again, "null:", check=False)
    rmse = float(re.search(r"\(([0-9.e-]+)\)", r.stderr).group(1))
    assert rmse < 0.02, r.stderr
    rig.click(wid, 220, 334)


def test_logs_polled_while_shown(rig):
    rig.ensure_server()
    rig.set_script(status="state=stopped\nerror=", peers="", logs="one\ntwo\n", datadir=rig.data)
    wait_for(lambda: rig.item("Logs…")[2], what="the service answering")
    rig.pick("Logs…")
    wid = rig.window(f"{APP} — Logs")
    rig.clear_records()
    wait_for(lambda: len(rig.records_of("logs")) >= 2, 8, "logs polled")
    rig.click(wid, 70, 492)  # Copy all
    wait_for(lambda: rig.desk.x("xclip", "-selection", "clipboard", "-o", check=False).stdout == "one\ntwo",
             what="the log text copied")
    rig.click(wid, 220, 492)  # Open data folder
    wait_for(lambda: f"xdg-open {rig.data}" in rig.stub_lines(), what="the data folder opened")
    rig.click(wid, 800, 492)  # Close
    wait_for(lambda: rig.gone(f"{APP} — Logs"), what="hidden")
    rig.clear_records()
    time.sleep(2.5)
    assert not rig.records_of("logs"), "no polls while hidden"


def test_invite_polls_only_while_a_short_code_lives(rig):
    rig.ensure_server()
    rig.set_script(status="state=connected\nip=10.77.0.2\nerror=", peers="", pair_create="R8WTJC5NB3VX 600",
                   pair_status="waiting 75 R8WTJC5NB3VX")
    wait_for(lambda: rig.item("Invite a device…")[2], what="the menu")
    rig.pick("Invite a device…")
    wid = rig.window(f"{APP} — Invite a device")
    rig.click(wid, 115, 117)  # Create short code
    wait_for(lambda: rig.records_of("pair-create"), what="pair-create")
    rig.clear_records()
    wait_for(lambda: len(rig.records_of("pair-status")) >= 2, 6, "pair-status polled once a second")
    rig.set_script(status="state=connected\nip=10.77.0.2\nerror=", peers="", pair_status="joined Ann")
    rig.clear_records()
    wait_for(lambda: rig.records_of("pair-status"), 4, "the poll that sees the join")
    time.sleep(0.3)
    rig.clear_records()
    time.sleep(2.5)
    assert not rig.records_of("pair-status"), "no polls once the code was used"
    rig.click(wid, 490, 529)  # Close
    wait_for(lambda: rig.gone(f"{APP} — Invite a device"), what="hidden")


def test_exit_within_two_seconds_while_a_pair_create_hangs(rig):
    # Last in this file: it ends the tray.
    rig.ensure_server()
    rig.set_script(status="state=connected\nip=10.77.0.2\nerror=", peers="", pair_create="HANG", stop="OK")
    wait_for(lambda: rig.item("Invite a device…")[2], what="the menu")
    rig.pick("Invite a device…")
    wid = rig.window(f"{APP} — Invite a device")
    rig.clear_records()
    rig.click(wid, 115, 117)  # Create short code: the daemon holds it without an answer
    wait_for(lambda: rig.records_of("pair-create"), what="pair-create")
    rig.pick("Exit")
    picked = time.time()
    assert rig.tray.wait(timeout=10) == 0
    took = time.time() - picked
    assert took < 2, f"the tray took {took:.1f} s to end"
    assert rig.records_of("stop"), "stop sent on a connection of its own"
