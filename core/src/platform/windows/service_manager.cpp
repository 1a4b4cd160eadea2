#include "platform/service_manager.hpp"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <thread>

#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/process_info.hpp"
#include "platform/windows/registry.hpp"
#include "platform/windows/win_text.hpp"

namespace tovmira {

namespace {
std::string service_name() { return std::string(identity_get("app.service")); }

bool sc(const RunCommand& run, std::vector<std::string> args) {
  args.insert(args.begin(), "sc");
  return run(args);
}

// The one service of this process, for the dispatcher's callbacks.
const std::function<int(const ServiceNotifier&)>* g_daemon = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;
int g_exit_code = 0;

void report(DWORD state, DWORD controls) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = controls;
  s.dwWin32ExitCode = 0;
  s.dwServiceSpecificExitCode = 0;
  s.dwCheckPoint = 0;
  s.dwWaitHint = 5000;
  if (g_status) SetServiceStatus(g_status, &s);
}

DWORD WINAPI service_ctrl_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING, 0);
    process_stop_flag().store(true);
  }
  return NO_ERROR;
}

void WINAPI service_main(DWORD, LPWSTR*) {
  std::u16string name = to_wide(service_name());
  g_status = RegisterServiceCtrlHandlerExW(reinterpret_cast<LPCWSTR>(name.c_str()), service_ctrl_handler, nullptr);
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  ServiceNotifier n;
  n.ready = [] {};
  n.stopping = [] {};
  g_exit_code = (*g_daemon)(n);
  // A taken control port ends the process unreported: the manager's failure actions apply.
  if (g_exit_code == 2) std::exit(2);
  report(SERVICE_STOPPED, 0);
}

// Whether an allow entry lets `sid` write into or replace the object.
bool grants_write(const ACL* acl, PSID sid) {
  constexpr DWORD WRITES = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE |
                           GENERIC_ALL | FILE_DELETE_CHILD;
  if (acl == nullptr) return true;  // no list: everyone may do everything
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(acl), i, &ace)) continue;
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & WRITES) && EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid)) return true;
  }
  return false;
}
}  // namespace

std::expected<void, std::string> register_service(const std::string& exe, const RunCommand& run) {
  sc(run, {"create", service_name(), "binPath=", strf("\"{}\" service", exe), "start=", "auto", "DisplayName=",
           std::string(app_name())});
  sc(run, {"description", service_name(), std::string(identity_get("app.description"))});
  sc(run, {"failure", service_name(), "reset=", "60", "actions=", "restart/2000"});
  return {};
}

bool enable_service(const RunCommand& run) { return sc(run, {"config", service_name(), "start=", "auto"}); }

bool start_service_now(const RunCommand& run) { return sc(run, {"start", service_name()}); }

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
  // Groups that hold every ordinary user.
  const wchar_t* groups[] = {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545", L"S-1-5-4"};
  std::filesystem::path at = exe;
  for (;;) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD r = GetNamedSecurityInfoW(at.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd);
    if (r != ERROR_SUCCESS) return strf("{}: {}", path_to_utf8(at), system_message_text(r, 0));
    bool open = false;
    for (const wchar_t* text : groups) {
      PSID sid = nullptr;
      if (!ConvertStringSidToSidW(text, &sid)) continue;
      open = open || grants_write(dacl, sid);
      LocalFree(sid);
    }
    LocalFree(sd);
    if (open) return strf("{} may be changed by users who are not administrators", path_to_utf8(at));
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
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
