#include "platform/process_info.hpp"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

namespace tovmira {

namespace {
// A lock-free atomic: safe to set from a signal handler.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_stop_signal(int) { g_stop.store(true); }
}  // namespace

unsigned long current_process_id() { return static_cast<unsigned long>(getpid()); }

bool is_administrator() { return geteuid() == 0; }

std::string_view administrator_hint() { return "sudo or as root"; }

std::atomic<bool>& process_stop_flag() { return g_stop; }

void install_console_stop_handler() {
  struct sigaction sa{};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

void console_stop_finished() {}

void ignore_sigpipe() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

// The packet path does not allocate, so the one lock costs nothing where it matters.
void share_one_heap() { mallopt(M_ARENA_MAX, 1); }

void return_free_memory() { malloc_trim(0); }

}  // namespace tovmira
