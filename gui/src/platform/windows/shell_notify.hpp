// The shell's notification-area call behind the tray icon, replaceable by tests: Wine shows a
// window of its own when no tray host runs, so a shell that is not up yet is played by a stand-in.
#pragma once
#include <windows.h>
#include <shellapi.h>

namespace tovmira {

using ShellNotify = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);

// `fn` in place of Shell_NotifyIconW (nullptr: the system's again), and the period of the
// retries while the icon is not in the notification area (the system's: 2 s).
void set_shell_notify_for_tests(ShellNotify fn, UINT retry_ms);

}  // namespace tovmira
