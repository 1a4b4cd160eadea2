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

// The service, opened for `access`; `svc` is null when it cannot be.
struct ServiceHandle {
  SC_HANDLE mgr = nullptr, svc = nullptr;
  explicit ServiceHandle(DWORD access) {
    mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    std::u16string name = to_wide(service_name());
    if (mgr) svc = OpenServiceW(mgr, reinterpret_cast<LPCWSTR>(name.c_str()), access);
  }
  ~ServiceHandle() {
    if (svc) CloseServiceHandle(svc);
    if (mgr) CloseServiceHandle(mgr);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
};

// The service's state as the manager reports it; 0 when it is not registered or unreadable.
DWORD current_service_state() {
  ServiceHandle h(SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  return h.svc && QueryServiceStatus(h.svc, &st) ? st.dwCurrentState : 0;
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
  if (control_stops(control)) {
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
  // A control port still taken after the waits ends the process unreported: the manager's
  // failure actions apply.
  if (g_exit_code == 2) std::exit(2);
  report(ServicePhase::stopped, g_exit_code);
}

std::optional<std::string> configured_command() {
  ServiceHandle h(SERVICE_QUERY_CONFIG);
  if (!h.svc) return std::nullopt;
  DWORD need = 0;
  QueryServiceConfigW(h.svc, nullptr, 0, &need);
  if (need == 0) return std::nullopt;
  std::vector<ULONGLONG> buf(need / sizeof(ULONGLONG) + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(h.svc, config, static_cast<DWORD>(buf.size() * sizeof(ULONGLONG)), &need) ||
      !config->lpBinaryPathName)
    return std::nullopt;
  return from_wide(reinterpret_cast<const char16_t*>(config->lpBinaryPathName));
}

bool set_configured_command(const std::string& command) {
  ServiceHandle h(SERVICE_CHANGE_CONFIG);
  const std::u16string wide = to_wide(command);
  return h.svc && ChangeServiceConfigW(h.svc, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                       reinterpret_cast<LPCWSTR>(wide.c_str()), nullptr, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
}

std::optional<std::string> set_preshutdown_timeout(DWORD ms) {
  ServiceHandle h(SERVICE_CHANGE_CONFIG);
  SERVICE_PRESHUTDOWN_INFO info{ms};
  if (h.svc && ChangeServiceConfig2W(h.svc, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info)) return std::nullopt;
  return system_message_text(GetLastError(), 0);
}

}  // namespace

bool control_stops(DWORD control) {
  return control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_PRESHUTDOWN ||
         control == SERVICE_CONTROL_SHUTDOWN;
}

std::expected<void, std::string> register_service_with(const std::string& exe, const RunCommand& run,
                                                       const ServiceConfigCalls& calls) {
  const std::string command = strf("\"{}\" service", exe);
  if (!sc(run, {"create", service_name(), "binPath=", command, "start=", "auto", "DisplayName=",
                std::string(app_name())})) {
    // Registered before: the manager would go on starting the binary it was given then.
    if (calls.command() != command) calls.set_command(command);
  }
  sc(run, {"description", service_name(), std::string(identity_get("app.description"))});
  // Longer waits after repeated failures: a daemon that cannot start is not retried every 2 s.
  sc(run, {"failure", service_name(), "reset=", "3600", "actions=", "restart/2000/restart/30000/restart/120000"});
  // Without the flag the actions follow only a crash, not a daemon that reported its failure.
  sc(run, {"failureflag", service_name(), "1"});
  const auto now = calls.command();
  if (!now) return std::unexpected(std::string("the service is not registered after installing it"));
  // What was checked is what the manager starts, or nothing is installed.
  if (*now != command)
    return std::unexpected(strf("the service {} still starts {}, not {} (remove it with service-uninstall, then "
                                "install again)",
                                service_name(), *now, exe));
  if (auto err = calls.set_preshutdown_timeout(PRESHUTDOWN_TIMEOUT_MS))
    return std::unexpected(strf("cannot give the service time to stop at a shutdown: {}", *err));
  return {};
}

std::expected<void, std::string> register_service(const std::string& exe, const RunCommand& run) {
  return register_service_with(exe, run, {configured_command, set_configured_command, set_preshutdown_timeout});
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
      // Preshutdown comes while the network is still up and waits for the stop; shutdown
      // alone leaves the process a few seconds, too few to undo the rules and routes.
      s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN;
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

bool service_registered() { return ServiceHandle(SERVICE_QUERY_STATUS).svc != nullptr; }

std::wstring without_long_prefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + path.substr(7);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

std::expected<std::string, std::string> service_binary_path(const std::string& exe) {
  const std::filesystem::path path = path_from_utf8(exe);
  HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(strf("{}: {}", exe, system_message_text(GetLastError(), 0)));
  std::wstring out(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  if (n >= out.size()) {
    out.resize(n);
    n = GetFinalPathNameByHandleW(file, out.data(), static_cast<DWORD>(out.size()), FILE_NAME_NORMALIZED);
  }
  const DWORD err = GetLastError();
  CloseHandle(file);
  if (n == 0 || n >= out.size()) return std::unexpected(strf("{}: {}", exe, system_message_text(err, 0)));
  out.resize(n);
  return path_to_utf8(std::filesystem::path(without_long_prefix(std::move(out))));
}

std::optional<std::string> replaceable_by_users(const std::filesystem::path& exe) {
  struct Free {
    void operator()(void* p) const { LocalFree(p); }
  };
  std::vector<std::unique_ptr<void, Free>> held;
  std::vector<PathSecurity> chain;
  std::filesystem::path at = exe;
  for (;;) {
    // The entry itself: a junction or link on the way is not followed here.
    const DWORD attributes = GetFileAttributesW(at.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      return strf("{}: {}", path_to_utf8(at), system_message_text(GetLastError(), 0));
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD r = GetNamedSecurityInfoW(at.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, &sd);
    if (r != ERROR_SUCCESS) return strf("{}: {}", path_to_utf8(at), system_message_text(r, 0));
    held.emplace_back(sd);
    chain.push_back({path_to_utf8(at), sd, (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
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
