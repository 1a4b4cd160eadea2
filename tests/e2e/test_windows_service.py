"""The Windows build under Wine, in a namespace of its own: started from a console (not by the
service manager), `service` falls back to the daemon; `boot on` finds no service (Wine's sc lacks
"config"), then refuses to install one: Wine shows its one user as the owner of every file, with
full control, as a binary in a user's own folder is."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

WINE = "/usr/lib/wine/wine64"
BUILD = os.environ.get("TOVMIRA_BUILD_DIR", "")
EXE = os.path.join(os.path.dirname(BUILD), "windows", "tovmira.exe") if BUILD else ""

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)
if not os.path.exists(WINE) or not os.path.exists(EXE):
    pytest.skip("needs Wine and the Windows build", allow_module_level=True)

NAME = "TovmiraVPNRera"


@pytest.fixture(scope="module")
def wine():
    lab = meshlab.MeshLab()
    prefix = tempfile.mkdtemp(prefix="tvm-wine-")
    # The service refuses a binary in a folder users may change, as a checkout under /tmp is.
    global EXE
    bindir = tempfile.mkdtemp(prefix="tvm-wine-bin-", dir="/run")
    built, EXE = EXE, os.path.join(bindir, "tovmira.exe")
    shutil.copy2(built, EXE)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    d = lab.add_device("w0")
    # Nothing to reach: without a route Wine's first start does not wait for the network.
    d.exec(meshlab.IP, "route", "del", "default", check=False)
    try:
        yield d, env, prefix
    finally:
        d.exec("/usr/bin/wineserver", "-k", check=False, env=env)
        lab.close()
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(bindir, ignore_errors=True)


def ask_status(d, folder):
    tokens = glob.glob(os.path.join(folder, "ipc.token"))
    assert tokens, "no ipc.token in the prefix"
    tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ctl.py")
    r = subprocess.run([meshlab.IP, "netns", "exec", d.ns, "/usr/bin/python3", tool, "send", tokens[0], "status"],
                       capture_output=True, timeout=30)
    return r.stdout.decode()


def wait_status(d, folder, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            reply = ask_status(d, folder)
            if reply.startswith("version="):
                return reply
        except AssertionError:
            pass
        time.sleep(0.3)
    raise AssertionError("the daemon never answered")


def test_console_fallback_and_boot_on(wine):
    d, env, prefix = wine
    # Not started by the service manager: the daemon runs in the console.
    folder = tempfile.mkdtemp(dir=prefix)
    console = dict(env, TOVMIRA_DIR="Z:" + folder.replace("/", "\\"))
    p = d.popen(WINE, EXE, "service", env=console, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert "version=" in wait_status(d, folder)
    finally:
        p.kill()
        p.wait()
    r = d.exec(WINE, EXE, "boot", "on", check=False, env=env, timeout=120)
    assert r.returncode == 1
    exe = "Z:" + EXE.replace("/", "\\")
    assert r.stderr.strip().splitlines()[-1] == (
        f"refusing to install the service: {exe} may be changed by users who are not administrators"), r.stderr
    assert "cmd failed: sc config TovmiraVPNRera start= auto" in r.stderr
    # Run through a link to its folder, it checks (and would register) the file itself.
    link = EXE.rsplit("/", 2)[0] + "/" + os.path.basename(os.path.dirname(EXE)) + "-link"
    os.symlink(os.path.dirname(EXE), link)
    try:
        r = d.exec(WINE, "Z:" + link.replace("/", "\\") + "\\tovmira.exe", "boot", "on", check=False, env=env,
                   timeout=120)
    finally:
        os.unlink(link)
    assert r.returncode == 1
    assert r.stderr.strip().splitlines()[-1] == (
        f"refusing to install the service: {exe} may be changed by users who are not administrators"), r.stderr
