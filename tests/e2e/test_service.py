"""service-install, boot on|off and service-uninstall with the real systemctl, in a mount
namespace whose /etc/systemd/system is a fresh tmpfs. Without systemd as init, `enable`,
`disable` and `is-enabled` work offline; `daemon-reload`, `start` and `stop` fail and are logged."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for a mount namespace", allow_module_level=True)
if not os.path.exists("/usr/bin/systemctl"):
    pytest.skip("no systemctl", allow_module_level=True)

UNIT = "/etc/systemd/system/tovmira.service"


def in_mount_ns(script, env):
    """Runs the shell script in a private mount namespace with its own unit folder, and /etc
    overlaid so that a group made there never reaches the host."""
    layer = tempfile.mkdtemp()
    try:
        full = (f"mount -t tmpfs tmpfs {layer} && mkdir {layer}/u {layer}/w && "
                f"mount -t overlay overlay -o lowerdir=/etc,upperdir={layer}/u,workdir={layer}/w /etc && "
                "mount -t tmpfs tmpfs /etc/systemd/system || exit 99\n" + script)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", full], capture_output=True,
                           text=True, env=env, timeout=60)
    finally:
        os.rmdir(layer)
    assert r.returncode != 99, r.stderr
    return r


def outcome(r, tag):
    for line in r.stdout.splitlines():
        if line.startswith(tag + "="):
            return line.split("=", 1)[1]
    return None


def test_install_boot_uninstall():
    top = tempfile.mkdtemp()
    data = os.path.join(top, "data")  # made by the core, before the group exists
    env = dict(os.environ, TOVMIRA_DIR=data)
    exe = os.path.realpath(meshlab.tovmira_bin())
    script = f"""
echo group_before=$(getent group tovmira | cut -d: -f1)
"{exe}" service-install; echo install=$?
echo group=$(getent group tovmira | cut -d: -f3)
echo folder=$(stat -c %G:%a {data})
"{exe}" service-install >/dev/null 2>&1; echo again=$?
echo groups=$(grep -c '^tovmira:' /etc/group)
stat -c %a {UNIT}; echo mode=$(stat -c %a {UNIT})
echo analyze=$(/usr/bin/systemd-analyze verify {UNIT} 2>&1 | wc -l)
grep -c '^ExecStart="{exe}" service$' {UNIT} | sed 's/^/execstart=/'
echo enabled=$(systemctl is-enabled tovmira.service)
"{exe}" boot off; echo bootoff=$?
echo enabled_after_off=$(systemctl is-enabled tovmira.service)
"{exe}" boot on; echo booton=$?
"{exe}" boot ON; echo bootcaps=$?
"{exe}" service-uninstall; echo uninstall=$?
test -e {UNIT}; echo unit_left=$?
echo enabled_after_uninstall=$(systemctl is-enabled tovmira.service 2>/dev/null)
"{exe}" boot on; echo boot_installs=$?
test -e {UNIT}; echo unit_back=$?
echo enabled_at_end=$(systemctl is-enabled tovmira.service)
"""
    r = in_mount_ns(script, env)
    assert outcome(r, "install") == "0", r.stderr
    # The tray's group: made as a system group, given to the data folder, joined by the user.
    assert outcome(r, "group_before") == ""
    assert 0 < int(outcome(r, "group")) < 1000
    assert outcome(r, "folder") == "tovmira:750"
    assert "Users of the tray must be in group tovmira: usermod -aG tovmira NAME, then log in again." in r.stdout
    assert outcome(r, "again") == "0" and outcome(r, "groups") == "1"
    assert subprocess.run(["getent", "group", "tovmira"], capture_output=True).returncode == 2, "not on the host"
    assert outcome(r, "mode") == "644"
    assert outcome(r, "analyze") == "0"
    assert outcome(r, "execstart") == "1"
    assert outcome(r, "enabled") == "enabled"
    assert outcome(r, "bootoff") == "0"
    assert outcome(r, "enabled_after_off") == "enabled"  # off only clears autoconnect
    assert outcome(r, "booton") == "0"
    assert outcome(r, "bootcaps") == "2"
    assert "usage: tovmira boot on|off" in r.stderr
    assert outcome(r, "uninstall") == "0"
    assert outcome(r, "unit_left") == "1"
    assert outcome(r, "enabled_after_uninstall") != "enabled"
    assert outcome(r, "boot_installs") == "0"  # the missing service is installed first
    assert outcome(r, "unit_back") == "0"
    assert outcome(r, "enabled_at_end") == "enabled"
    # The runs that need a running systemd fail and say so.
    assert "cmd failed: /usr/bin/systemctl daemon-reload" in r.stderr
    assert "cmd failed: /usr/bin/systemctl start tovmira.service" in r.stderr
    assert "start at boot on" in r.stderr and "start at boot off" in r.stderr
    cfg = open(os.path.join(data, "config.ini")).read()
    assert "autoconnect=true" in cfg
    shutil.rmtree(top, ignore_errors=True)


def test_refuses_a_binary_others_may_replace():
    data = tempfile.mkdtemp()
    open_dir = tempfile.mkdtemp()
    os.chmod(open_dir, 0o777)
    exe = os.path.join(open_dir, "tovmira")
    shutil.copy(meshlab.tovmira_bin(), exe)
    os.chmod(exe, 0o755)
    r = in_mount_ns(f'"{exe}" service-install; echo install=$?\ntest -e {UNIT}; echo unit=$?\n'
                    f'"{exe}" boot on; echo booton=$?\n',
                    dict(os.environ, TOVMIRA_DIR=data))
    assert outcome(r, "install") == "1"
    assert outcome(r, "unit") == "1"
    assert f"refusing to install the service: {open_dir} may be written by group or others" in r.stderr
    assert outcome(r, "booton") == "1"  # enable fails, install refuses: nothing saved
    assert not os.path.exists(os.path.join(data, "config.ini")) or \
        "autoconnect=true" not in open(os.path.join(data, "config.ini")).read()
    shutil.rmtree(open_dir, ignore_errors=True)
    shutil.rmtree(data, ignore_errors=True)


def test_autoconnect_word_sets_start_at_boot():
    lab = meshlab.MeshLab()
    try:
        d = lab.add_device("s0")
        # The daemon's own mount namespace: its systemctl runs see a fresh unit folder.
        wrap = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount -t tmpfs tmpfs /etc/systemd/system && exec "$@"', "sh"]
        d.daemon(wrap=wrap)
        assert "autoconnect=0" in d.request("status")
        assert d.request("autoconnect", "yes") == "OK"
        assert "autoconnect=1" in d.request("status")
        assert "start at boot on" in d.log()
        assert "cmd failed: /usr/bin/systemctl daemon-reload" in d.log()  # installed on the way
        assert d.request("autoconnect", "0") == "OK"
        assert "autoconnect=0" in d.request("status")
        assert "start at boot off" in d.log()
    finally:
        lab.close()
    assert not os.path.exists(UNIT) or "tovmira" not in open(UNIT).read()
