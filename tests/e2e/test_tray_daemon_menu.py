"""The tray's menu against the real daemon: the status it shows, Connect and Disconnect from
the menu, and Exit stopping the network before the tray ends."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import meshlab  # noqa: E402
from test_tray import wait_for  # noqa: E402
from test_tray_daemon import daemon_desk_lab, fields, save_settings  # noqa: E402

if not meshlab.is_root():
    pytest.skip("needs root for network namespaces", allow_module_level=True)


@pytest.fixture(scope="module")
def lab():
    yield from daemon_desk_lab("bea")


def test_menu_connects_disconnects_and_exit_stops(lab):
    _, dev, desk = lab
    save_settings(dev, "tray-menu-secret-14", "/e2e/traymenu/")
    desk.start()
    desk.icon = wait_for(desk.find_icon, 15, "the tray icon")
    wait_for(lambda: (desk.tooltip() or "").endswith("\n○ Disconnected"), 10, "stopped")
    assert desk.item("Logs…")[2] and desk.item("Open data folder")[2]

    desk.pick("Connect")
    wait_for(lambda: fields(dev.request("status")).get("state") == "connected", 20, "connected")
    ip = fields(dev.request("status"))["ip"]
    wait_for(lambda: desk.tooltip() == f"Tovmira VPN Rera\n● Connected — {ip}", 10, "shown connected")
    wait_for(lambda: any(r[1] == "Disconnect" and r[2] for r in desk.menu()), 5, "Disconnect offered")
    assert desk.item("Copy my virtual IP")[2]

    desk.pick("Disconnect")
    wait_for(lambda: fields(dev.request("status")).get("state") == "stopped", 20, "stopped")
    wait_for(lambda: any(r[1] == "Connect" and r[2] for r in desk.menu()), 10, "Connect offered again")

    desk.pick("Connect")
    wait_for(lambda: fields(dev.request("status")).get("state") == "connected", 20, "connected again")
    desk.pick("Exit")
    assert desk.tray.wait(timeout=10) == 0
    assert fields(dev.request("status")).get("state") in ("stopping", "stopped")
