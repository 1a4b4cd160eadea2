"""The tray's pictures checked from outside: every state, shape and size against golden pixels
drawn by an independent reference (icon_reference.py), the PNG, ICO and SVG writers read back
by PIL, ImageMagick and librsvg, and --export-icons."""

import os
import shutil
import stat
import struct
import subprocess
import tempfile

import pytest
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
TRAY = os.environ["TOVMIRA_TRAY"]
DUMP = os.environ["TOVMIRA_ICON_DUMP"]
STATES = ("off", "busy", "on")
SIZES = (16, 24, 25, 64, 96, 256)


@pytest.fixture(scope="module")
def dumped():
    d = tempfile.mkdtemp(prefix="tvm-icons-")
    subprocess.run([DUMP, d], check=True)
    yield d
    shutil.rmtree(d)


def test_pictures_match_the_reference(dumped):
    for state in STATES:
        for shape in ("rounded", "circle"):
            for n in SIZES:
                name = f"{state}-{shape}-{n}.png"
                ours = Image.open(os.path.join(dumped, name))
                gold = Image.open(os.path.join(HERE, "icons", name))
                assert ours.mode == "RGBA" and ours.size == (n, n), name
                worst = max(abs(a - b) for p, q in zip(ours.getdata(), gold.getdata()) for a, b in zip(p, q))
                assert worst <= 1, f"{name}: a channel differs by {worst}"


def test_pixel_facts(dumped):
    im = Image.open(os.path.join(dumped, "on-rounded-64.png"))
    assert im.getpixel((0, 0)) == (0, 0, 0, 0) and im.getpixel((63, 63)) == (0, 0, 0, 0)
    assert im.getpixel((32, 32)) == (0x3D, 0xDC, 0x84, 255)
    circle = Image.open(os.path.join(dumped, "busy-circle-256.png"))
    # The circle (radius 0.48) leaves x = 5.12 px: pixel 4 is out, 5 mostly in, 6 whole.
    assert [circle.getpixel((x, 128))[3] for x in (4, 5, 6)] == [0, 224, 255]
    assert circle.getpixel((128, 128)) == (0xFF, 0xB3, 0x00, 255)
    # Where a line crosses the background it covers 95%: some of the gradient shows through.
    line = Image.open(os.path.join(dumped, "off-rounded-256.png")).getpixel((128, 70))
    assert line != (0x2E, 0xC4, 0xB6, 255) and abs(line[1] - 0xC4) < 20


def test_png_layout(dumped):
    data = open(os.path.join(dumped, "on-circle-256.png"), "rb").read()
    assert len(data) == 262488
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    (idat_len,) = struct.unpack(">I", data[33:37])
    z = data[41:41 + idat_len]
    at, blocks = 2, []
    while True:
        final, ln, nln = z[at], *struct.unpack("<HH", z[at + 1:at + 5])
        assert ln ^ nln == 0xFFFF
        blocks.append(ln)
        at += 5 + ln
        if final:
            break
    assert blocks == [65535] * 4 + [260]
    assert len(open(os.path.join(dumped, "on-rounded-64.png"), "rb").read()) == 16516


def test_export_writes_fourteen_files_readable_by_other_tools():
    d = tempfile.mkdtemp(prefix="tvm-export-")
    try:
        out = os.path.join(d, "a", "b", "c")
        r = subprocess.run([TRAY, "--export-icons", out], capture_output=True)
        assert r.returncode == 0 and r.stdout == b"" and r.stderr == b""
        names = sorted(os.listdir(out))
        assert names == sorted([f"icon-{n}.png" for n in (16, 24, 32, 48, 64, 128, 256, 512)] +
                               ["icon.png", "icon.ico", "icon.svg", "tray-on.png", "tray-busy.png", "tray-off.png"])
        for n in (16, 512):
            assert Image.open(os.path.join(out, f"icon-{n}.png")).size == (n, n)
        assert Image.open(os.path.join(out, "tray-busy.png")).getpixel((32, 32)) == (0xFF, 0xB3, 0x00, 255)
        ident = subprocess.run(["identify", os.path.join(out, "icon.ico")], capture_output=True, text=True,
                               check=True).stdout.splitlines()
        assert [l.split()[2] for l in ident] == [f"{n}x{n}" for n in (16, 24, 32, 48, 64, 128, 256)]
        ico = open(os.path.join(out, "icon.ico"), "rb").read()
        assert struct.unpack("<HHH", ico[:6]) == (0, 1, 7)
        offset = 118
        for k, n in enumerate((16, 24, 32, 48, 64, 128, 256)):
            w, h, _, _, planes, bpp, length, off = struct.unpack("<BBBBHHII", ico[6 + 16 * k:22 + 16 * k])
            assert (w, h) == ((n, n) if n < 256 else (0, 0)) and (planes, bpp) == (1, 32) and off == offset
            offset += length
        assert offset == len(ico)
        # The Windows programs carry this icon as their resource: the copy kept for windres is
        # the one the tray draws now.
        with open(os.path.join(HERE, "..", "res", "tovmira.ico"), "rb") as f:
            assert f.read() == ico, "gui/res/tovmira.ico differs from the drawing: export it again"
        png = os.path.join(d, "svg.png")
        subprocess.run(["rsvg-convert", os.path.join(out, "icon.svg"), "-o", png], check=True)
        im = Image.open(png).convert("RGBA")
        assert im.size == (512, 512)
        assert im.getpixel((256, 256))[:3] == (0x3D, 0xDC, 0x84)
        assert im.getpixel((3, 3))[3] == 0
        # Again into the same folder: the files are replaced.
        assert subprocess.run([TRAY, "--export-icons", out]).returncode == 0
    finally:
        shutil.rmtree(d)


def test_export_into_an_unwritable_folder_fails():
    d = tempfile.mkdtemp(prefix="tvm-export-")
    try:
        target = os.path.join(d, "file")
        open(target, "w").close()  # a file where the folder should be: fails even for root
        r = subprocess.run([TRAY, "--export-icons", os.path.join(target, "sub")], capture_output=True, text=True)
        assert r.returncode != 0
        assert r.stderr.startswith("export icons")
    finally:
        shutil.rmtree(d)


def test_svg_text_is_the_golden_one(dumped):
    with open(os.path.join(dumped, "icon.svg"), "rb") as a, open(os.path.join(HERE, "icon.svg"), "rb") as b:
        assert a.read() == b.read()
