#include "platform/service_manager.hpp"

#include <windows.h>
#include <aclapi.h>

#include <cstdlib>
#include <memory>
#include <thread>

#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/process_info.hpp"
#include "platform/windows/registry.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/service_status.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

namespace {
std::string service_name() { return std::string(identity_get("app.service")); }

bool sc(const RunCommand& run, std::vector<std::string> args) {
  args.insert(args.begin(), "sc");
  return run(args);
}

// The service's state as the manager reports it; 0 when it is not registered or unreadable.
DWORD current_service_state() {
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!mgr) return 0;
  std::u16string name = to_wide(service_name());
  SC_HANDLE svc = OpenServiceW(mgr, reinterpret_cast<LPCWSTR>(name.c_str()), SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  DWORD out = svc && QueryServiceStatus(svc, &st) ? st.dwCurrentState : 0;
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
  return out;
}

// The one service of this process, for the dispatcher's callbacks.
const std::function<int(const ServiceNotifier&)>* g_daemon = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;
int g_exit_code = 0;

void report(ServicePhase phase, int exit_code = 0) {
  SERVICE_STATUS s = service_status_for(phase, exit_code);
  if (g_status) SetServiceStatus(g_status, &s);
}

DWORD WINAPI service_ctrl_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(ServicePhase::stopping);
    process_stop_flag().store(true);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  std::u16string name = to_wide(service_name());
  g_status = RegisterServiceCtrlHandlerExW(reinterpret_cast<LPCWSTR>(name.c_str()), service_ctrl_handler, nullptr);
  report(ServicePhase::running);
  ServiceNotifier n;
  n.ready = [] {};
  n.stopping = [] {};
  g_exit_code = (*g_daemon)(n);
  // A taken control port ends the process unreported: the manager's failure actions apply.
  if (g_exit_code == 2) std::exit(2);
  report(ServicePhase::stopped, g_exit_code);
}

}  // namespace

std::expected<void, std::string> register_service(const std::string& exe, const RunCommand& run) {
  sc(run, {"create", service_name(), "binPath=", strf("\"{}\" service", exe), "start=", "auto", "DisplayName=",
           std::string(app_name())});
  sc(run, {"description", service_name(), std::string(identity_get("app.description"))});
  sc(run, {"failure", service_name(), "reset=", "60", "actions=", "restart/2000"});
  // Without the flag the actions follow only a crash, not a daemon that reported its failure.
  sc(run, {"failureflag", service_name(), "1"});
  return {};
}

std::string_view service_manager_name() { return "Windows"; }

bool enable_service(const RunCommand& run) { return sc(run, {"config", service_name(), "start=", "auto"}); }

SERVICE_STATUS service_status_for(ServicePhase phase, int exit_code) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwWaitHint = 5000;
  switch (phase) {
    case ServicePhase::running:
      s.dwCurrentState = SERVICE_RUNNING;
      s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
      break;
    case ServicePhase::stopping:
      s.dwCurrentState = SERVICE_STOP_PENDING;
      break;
    case ServicePhase::stopped:
      s.dwCurrentState = SERVICE_STOPPED;
      // A failed daemon must read as a failure, or the restart actions never apply.
      if (exit_code != 0) {
        s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
      }
      break;
  }
  return s;
}

bool start_or_restart(const RunCommand& run, const std::function<DWORD()>& state, std::chrono::milliseconds wait) {
  DWORD now = state();
  if (now != 0 && now != SERVICE_STOPPED) {
    // sc start fails on a running service (1056) and a running daemon keeps its settings.
    if (now != SERVICE_STOP_PENDING) sc(run, {"stop", service_name()});
    const auto until = std::chrono::steady_clock::now() + wait;
    while (now != 0 && now != SERVICE_STOPPED && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      now = state();
    }
  }
  return sc(run, {"start", service_name()});
}

bool start_service_now(const RunCommand& run) {
  // The daemon stops its network within about 30 s of the stop.
  return start_or_restart(run, current_service_state, std::chrono::seconds(40));
}

bool restart_service_now(const RunCommand& run) { return start_service_now(run); }

void unregister_service(const RunCommand& run) {
  sc(run, {"stop", service_name()});
  std::this_thread::sleep_for(std::chrono::seconds(2));
  sc(run, {"delete", service_name()});
}

// Windows has no such group: the tray reaches the token through the folder's own rights.
std::expected<std::optional<std::string>, std::string> prepare_tray_group(const std::filesystem::path&,
                                                                         const RunCommand&) {
  return std::nullopt;
}

bool service_registered() {
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!mgr) return false;
  std::u16string name = to_wide(service_name());
  SC_HANDLE svc = OpenServiceW(mgr, reinterpret_cast<LPCWSTR>(name.c_str()), SERVICE_QUERY_STATUS);
  bool found = svc != nullptr;
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(mgr);
  return found;
}

std::optional<std::string> replaceable_by_users(const std::filesystem::path& exe) {
  struct Free {
    void operator()(void* p) const { LocalFree(p); }
  };
  std::vector<std::unique_ptr<void, Free>> held;
  std::vector<PathSecurity> chain;
  std::filesystem::path at = exe;
  for (;;) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD r = GetNamedSecurityInfoW(at.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &sd);
    if (r != ERROR_SUCCESS) return strf("{}: {}", path_to_utf8(at), system_message_text(r, 0));
    held.emplace_back(sd);
    chain.push_back({path_to_utf8(at), sd});
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  return replaceable_in(chain);
}

std::optional<int> run_as_service(const std::function<int(const ServiceNotifier&)>& daemon) {
  g_daemon = &daemon;
  std::u16string name = to_wide(service_name());
  SERVICE_TABLE_ENTRYW table[] = {{reinterpret_cast<LPWSTR>(name.data()), service_main}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    g_daemon = nullptr;
    return std::nullopt;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: not started by the manager
  }
  g_daemon = nullptr;
  return g_exit_code;
}

InstalledServices installed_services() {
  InstalledServices out;
  RegKey services("SYSTEM\\CurrentControlSet\\Services");
  if (!services.ok()) {
    out.unreadable.push_back("the services key of the registry cannot be opened");
    return out;
  }
  for (const auto& name : reg_enum_subkeys(services.get())) {
    if (iequals_ascii(name, service_name())) continue;
    RegKey key(strf("SYSTEM\\CurrentControlSet\\Services\\{}", name));
    std::string image = key.ok() ? reg_read_string(key.get(), "ImagePath").value_or("") : std::string();
    out.services.push_back({name, image});
  }
  return out;
}

}  // namespace tovmira
