// Test helper for the Wine tray scenario: acts out a restart of the shell's notification area.
// "drop" removes the tray's icon as a shell that went away would lose it; "announce" broadcasts
// TaskbarCreated, as a shell that came back does.
#include <windows.h>
#include <shellapi.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::strcmp(argv[1], "drop") == 0) {
    HWND w = FindWindowW(L"TovmiraTrayIconWindow", nullptr);
    if (!w) return 3;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = 1;
    return Shell_NotifyIconW(NIM_DELETE, &nid) ? 0 : 4;
  }
  if (std::strcmp(argv[1], "announce") == 0) {
    const UINT msg = RegisterWindowMessageW(L"TaskbarCreated");
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, msg, 0, 0, SMTO_ABORTIFHUNG, 5000, &result);
    return 0;
  }
  return 2;
}
