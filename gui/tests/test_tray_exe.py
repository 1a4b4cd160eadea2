"""tovmira-tray.exe as objdump -p shows it: PE32+, the GUI subsystem (no console), and only
DLLs that every Windows has (the C++ runtime, threads and FLTK are linked in). Both programs'
resources, read back from the files: the manifest, the icon in all its sizes and the version."""
import os
import re
import shutil
import struct
import subprocess

import pytest

SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll",
    "gdiplus.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll",
    "shell32.dll", "user32.dll", "uuid.dll", "winspool.drv", "ws2_32.dll", "secur32.dll",
    "imm32.dll", "shlwapi.dll", "uxtheme.dll", "dwmapi.dll", "ntdll.dll", "userenv.dll", "wtsapi32.dll",
    "netapi32.dll",
}


def headers():
    objdump = shutil.which("x86_64-w64-mingw32-objdump") or "/usr/bin/x86_64-w64-mingw32-objdump"
    return subprocess.run([objdump, "-p", os.environ["TOVMIRA_TRAY_EXE"]], check=True,
                          capture_output=True, text=True).stdout


def test_pe32_plus_gui_program():
    out = headers()
    assert re.search(r"^Magic\s+020b\s+\(PE32\+\)", out, re.M), out[:2000]
    assert re.search(r"^Subsystem\s+00000002\s+\(Windows GUI\)", out, re.M), out[:2000]


def test_imports_only_system_dlls():
    dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", headers())}
    assert "user32.dll" in dlls and "shell32.dll" in dlls
    assert dlls <= SYSTEM_DLLS, f"not system DLLs: {sorted(dlls - SYSTEM_DLLS)}"


# The resources, read from the file itself: the PE section table, then the .rsrc tree.
def resources(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    sections, optional = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional
    for i in range(sections):
        name, _, rva, size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        return {}

    def walk(at, depth):
        named, ids = struct.unpack_from("<12xHH", data, raw + at)
        out = {}
        for n in range(named + ids):
            key, value = struct.unpack_from("<II", data, raw + at + 16 + 8 * n)
            if value & 0x80000000:
                out[key] = walk(value & 0x7FFFFFFF, depth + 1)
            else:
                leaf_rva, leaf_size = struct.unpack_from("<II", data, raw + value)
                out[key] = data[raw + leaf_rva - rva:raw + leaf_rva - rva + leaf_size]
        return out
    return walk(0, 0)


def only(tree):
    assert len(tree) == 1, list(tree)
    return next(iter(tree.values()))


def identity(key):
    with open(os.path.join(HERE, "..", "..", "identity.ini"), encoding="utf-8") as f:
        return next(line.split("=", 1)[1].strip() for line in f if line.startswith(key + "="))


HERE = os.path.dirname(os.path.abspath(__file__))
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


@pytest.mark.parametrize("exe", ["TOVMIRA_TRAY_EXE", "TOVMIRA_CORE_EXE"])
def test_manifest_dpi_controls_os_and_invoker(exe):
    tree = resources(os.environ[exe])
    assert RT_MANIFEST in tree, sorted(tree)
    assert list(tree[RT_MANIFEST]) == [1], "one manifest, the process's own"
    xml = only(tree[RT_MANIFEST][1]).decode("utf-8")
    assert "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2</dpiAwareness>" in xml
    assert ">true/pm</dpiAware>" in xml
    assert re.search(r'name="Microsoft\.Windows\.Common-Controls" version="6\.0\.0\.0"', xml)
    assert '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' in xml
    assert '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>' in xml


@pytest.mark.parametrize("exe", ["TOVMIRA_TRAY_EXE", "TOVMIRA_CORE_EXE"])
def test_icon_of_all_sizes_as_the_tray_draws_it(exe):
    tree = resources(os.environ[exe])
    assert RT_GROUP_ICON in tree and RT_ICON in tree, sorted(tree)
    group = only(tree[RT_GROUP_ICON][min(tree[RT_GROUP_ICON])])
    _, kind, count = struct.unpack_from("<HHH", group)
    assert kind == 1 and count == 7
    entries = [struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i) for i in range(count)]
    assert [e[0] or 256 for e in entries] == [16, 24, 32, 48, 64, 128, 256]
    # The pictures are the exported icon's, byte for byte.
    ico = open(os.path.join(HERE, "..", "res", "tovmira.ico"), "rb").read()
    for i, e in enumerate(entries):
        size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
        assert only(tree[RT_ICON][e[7]]) == ico[offset:offset + size], e


@pytest.mark.parametrize("exe,name", [("TOVMIRA_TRAY_EXE", "tovmira-tray.exe"), ("TOVMIRA_CORE_EXE", "tovmira.exe")])
def test_version_information_from_the_identity(exe, name):
    tree = resources(os.environ[exe])
    assert RT_VERSION in tree, sorted(tree)
    blob = only(tree[RT_VERSION][1])
    at = blob.find(struct.pack("<I", 0xFEEF04BD))
    assert at > 0
    ms, ls = struct.unpack_from("<II", blob, at + 8)
    version = identity("version")
    parts = [int(p) for p in version.split(".")] + [0]
    assert (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF) == tuple(parts[:4])
    text = blob.decode("utf-16-le", errors="replace")
    strings = dict(re.findall(r"(FileVersion|ProductVersion|ProductName|OriginalFilename)\0+([^\0]+)", text))
    assert strings == {"FileVersion": version, "ProductVersion": version, "ProductName": identity("name"),
                       "OriginalFilename": name}, strings
