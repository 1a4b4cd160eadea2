#include "platform/process_info.hpp"

#include <windows.h>

namespace tovmira {

namespace {
std::atomic<bool> g_stop{false};
std::atomic<bool> g_stop_done{false};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_stop.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: wait (on the handler's own thread) for the stop,
      // as long as the system lets us.
      g_stop.store(true);
      for (int i = 0; i < 600 && !g_stop_done.load(); ++i) Sleep(100);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

unsigned long current_process_id() { return GetCurrentProcessId(); }

bool is_administrator() {
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, &admins))
    return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

std::string_view administrator_hint() { return "an Administrator command prompt"; }

std::atomic<bool>& process_stop_flag() { return g_stop; }

void install_console_stop_handler() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void console_stop_finished() { g_stop_done.store(true); }

void ignore_sigpipe() {}

void share_one_heap() {}

void return_free_memory() {}

}  // namespace tovmira
