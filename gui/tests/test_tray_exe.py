"""tovmira-tray.exe as objdump -p shows it: PE32+, the GUI subsystem (no console), and only
DLLs that every Windows has (the C++ runtime, threads and FLTK are linked in)."""
import os
import re
import shutil
import subprocess

SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "gdi32.dll",
    "gdiplus.dll", "iphlpapi.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll",
    "shell32.dll", "user32.dll", "uuid.dll", "winspool.drv", "ws2_32.dll", "secur32.dll",
    "imm32.dll", "shlwapi.dll", "uxtheme.dll", "dwmapi.dll", "ntdll.dll", "userenv.dll", "wtsapi32.dll",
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
