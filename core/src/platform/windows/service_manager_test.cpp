#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "foundations/encoding.hpp"
#include "foundations/text.hpp"
#include "platform/service_manager.hpp"
#include "platform/tcp_socket.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/service_status.hpp"

namespace tovmira {
namespace {

using V = std::vector<std::string>;

const std::string EXE = "C:\\Program Files\\Tovmira\\tovmira.exe";
const std::string COMMAND = "\"" + EXE + "\" service";

TEST(ServiceManagerWindows, ScLists) {
  std::vector<std::vector<std::string>> runs;
  RunCommand record = [&](std::span<const std::string> argv) {
    runs.emplace_back(argv.begin(), argv.end());
    return true;
  };
  std::vector<DWORD> timeouts;
  ServiceConfigCalls calls{[] { return std::optional<std::string>(COMMAND); },
                           [](const std::string&) { return true; },
                           [&](DWORD ms) {
                             timeouts.push_back(ms);
                             return std::optional<std::string>();
                           }};
  ASSERT_TRUE(register_service_with(EXE, record, calls));
  EXPECT_TRUE(enable_service(record));
  EXPECT_TRUE(start_service_now(record));  // not registered here: a plain start
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0], (V{"sc", "create", "TovmiraVPNRera", "binPath=", COMMAND, "start=", "auto", "DisplayName=",
                        "Tovmira VPN Rera"}));
  EXPECT_EQ(runs[1], (V{"sc", "description", "TovmiraVPNRera", "Decentralized peer-to-peer Layer 2 VPN for LAN gaming"}));
  // A daemon that keeps failing waits longer each time; an hour without failure starts over.
  EXPECT_EQ(runs[2], (V{"sc", "failure", "TovmiraVPNRera", "reset=", "3600", "actions=",
                        "restart/2000/restart/30000/restart/120000"}));
  EXPECT_EQ(runs[3], (V{"sc", "failureflag", "TovmiraVPNRera", "1"}));
  EXPECT_EQ(runs[4], (V{"sc", "config", "TovmiraVPNRera", "start=", "auto"}));
  EXPECT_EQ(runs[5], (V{"sc", "start", "TovmiraVPNRera"}));
  // The system's default of 10 s at a shutdown is too short for the stop and its revert.
  EXPECT_EQ(timeouts, std::vector<DWORD>{45000});
}

// A service registered before keeps starting its old binary unless it is told the new one, and
// the install never succeeds while the manager would start another.
TEST(ServiceManagerWindows, ReinstallSetsTheBinaryItStarts) {
  const std::string OLD = "\"C:\\Users\\alice\\Downloads\\tovmira.exe\" service";
  const V create{"sc", "create", "TovmiraVPNRera", "binPath=", COMMAND, "start=", "auto", "DisplayName=",
                 "Tovmira VPN Rera"};
  const V config{"set command", COMMAND};
  struct Case {
    const char* name;
    bool exists;                                // sc create fails
    bool config_works;                          // the manager takes the new command
    std::optional<std::string> configured;      // before any change
    std::vector<V> changes;                     // what touches the path, in order
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"new", false, true, std::nullopt, {create}, std::nullopt},
      {"reinstall over another binary", true, true, OLD, {create, config}, std::nullopt},
      {"reinstall of the same binary", true, true, COMMAND, {create}, std::nullopt},
      {"the manager keeps the old path", true, false, OLD, {create, config},
       "the service TovmiraVPNRera still starts " + OLD + ", not " + EXE +
           " (remove it with service-uninstall, then install again)"},
      {"not there afterwards", true, false, std::nullopt, {create, config},
       "the service is not registered after installing it"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> configured = c.configured;
    std::vector<V> changes;
    RunCommand run = [&](std::span<const std::string> argv) {
      V v(argv.begin(), argv.end());
      if (v[1] == "create") {
        changes.push_back(v);
        if (!c.exists) configured = COMMAND;
        return !c.exists;
      }
      return true;
    };
    bool timeout_set = false;
    ServiceConfigCalls calls{[&] { return configured; },
                             [&](const std::string& command) {
                               changes.push_back({"set command", command});
                               if (c.config_works) configured = command;
                               return c.config_works;
                             },
                             [&](DWORD) {
                               timeout_set = true;
                               return std::optional<std::string>();
                             }};
    auto r = register_service_with(EXE, run, calls);
    EXPECT_EQ(changes, c.changes) << c.name;
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error()), c.error) << c.name;
    EXPECT_EQ(timeout_set, !c.error) << c.name;
  }
  ServiceConfigCalls refused{[] { return std::optional<std::string>(COMMAND); },
                             [](const std::string&) { return true; },
                             [](DWORD) { return std::optional<std::string>("Access is denied."); }};
  auto r = register_service_with(EXE, [](std::span<const std::string>) { return true; }, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cannot give the service time to stop at a shutdown: Access is denied.");
}

// The same through the service manager itself (Wine's takes the new path and the time-out, though
// its sc lacks "config"): a service left by an older install is pointed at this binary.
TEST(ServiceManagerWindows, ReinstallThroughTheServiceManager) {
  SC_HANDLE mgr = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(mgr);
  if (SC_HANDLE left = OpenServiceW(mgr, L"TovmiraVPNRera", DELETE)) {  // from a run that did not finish
    DeleteService(left);
    CloseServiceHandle(left);
  }
  SC_HANDLE old = CreateServiceW(mgr, L"TovmiraVPNRera", L"Tovmira VPN Rera", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 L"\"C:\\Users\\alice\\Downloads\\tovmira.exe\" service", nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
  ASSERT_TRUE(old) << GetLastError();
  auto r = register_service(EXE, [](std::span<const std::string> argv) { return argv[1] != "create"; });
  EXPECT_TRUE(r) << r.error();
  alignas(QUERY_SERVICE_CONFIGW) BYTE buf[8192];
  DWORD need = 0;
  ASSERT_TRUE(QueryServiceConfigW(old, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf), sizeof buf, &need));
  EXPECT_TRUE(std::wstring(reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf)->lpBinaryPathName) ==
              L"\"C:\\Program Files\\Tovmira\\tovmira.exe\" service");
  SERVICE_PRESHUTDOWN_INFO info{};
  ASSERT_TRUE(QueryServiceConfig2W(old, SERVICE_CONFIG_PRESHUTDOWN_INFO, reinterpret_cast<BYTE*>(&info), sizeof info,
                                   &need));
  EXPECT_EQ(info.dwPreshutdownTimeout, 45000u);
  DeleteService(old);
  CloseServiceHandle(old);
  CloseServiceHandle(mgr);
}

TEST(ServiceManagerWindows, FinalPathWithoutItsPrefix) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"\\\\?\\C:\\Program Files\\Tovmira\\tovmira.exe", L"C:\\Program Files\\Tovmira\\tovmira.exe"},
      {L"\\\\?\\UNC\\server\\share\\tovmira.exe", L"\\\\server\\share\\tovmira.exe"},
      {L"C:\\Tools\\tovmira.exe", L"C:\\Tools\\tovmira.exe"},
  };
  for (const auto& [in, want] : cases) EXPECT_TRUE(without_long_prefix(in) == want);
  // The running test binary: a plain file, found under its own name.
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  auto got = service_binary_path(path_to_utf8(std::filesystem::path(self)));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(iequals_ascii(*got, path_to_utf8(std::filesystem::path(self)))) << *got;
  EXPECT_FALSE(service_binary_path("C:\\no\\such\\tovmira.exe"));
}

TEST(ServiceManagerWindows, ControlPortIsExclusive) {
  auto l = tcp_listen_loopback(0, false, 128);
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(exclusive_address_use(*l), std::optional<bool>(true));
}

// Stock descriptors of Windows 10/11 folders, and folders made beneath them.
#define TI L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
const std::wstring ROOT =
    L"O:SYG:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
// Windows 11 splits the administrators' entries; some installs show mapped rights instead.
const std::wstring ROOT_11 = L"O:" TI L"G:" TI
    L"D:PAI(A;;FA;;;BA)(A;OICIIO;GA;;;BA)(A;;FA;;;SY)(A;OICIIO;GA;;;SY)(A;OICI;0x1200a9;;;BU)"
    L"(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";
const std::wstring ROOT_MAPPED =
    L"O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;0x1301bf;;;AU)(A;;0x4;;;AU)";
const std::wstring PROGRAM_FILES =
    L"O:" TI L"G:" TI L"D:PAI(A;;FA;;;" TI L")(A;CIIO;GA;;;" TI L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
    L"(A;;0x1301bf;;;BA)"
    L"(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)"
    L"(A;OICIIO;GXGR;;;AC)(A;;0x1200a9;;;S-1-15-2-2)(A;OICIIO;GXGR;;;S-1-15-2-2)";
const std::wstring PROGRAM_DATA =
    L"O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;DCLCRPCR;;;BU)";
const std::wstring USERS =
    L"O:SYG:SYD:PAI(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;WD)"
    L"(A;OICIIO;GXGR;;;WD)";
const std::wstring ALICE = L"S-1-5-21-1004336348-1177238915-682003330-1001";
const std::wstring PROFILE = L"O:" + ALICE + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + ALICE + L")";
// What an administrator's installer leaves in each place.
const std::wstring UNDER_PROGRAM_FILES =
    L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;OICIIOID;GA;;;CO)(A;CIID;FA;;;" TI
    L")(A;OICIID;0x1200a9;;;AC)";
const std::wstring FILE_UNDER_PROGRAM_FILES =
    L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;AC)";
const std::wstring UNDER_PROGRAM_DATA =
    L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)"
    L"(A;CIID;DCLCRPCR;;;BU)";
const std::wstring FILE_UNDER_PROGRAM_DATA = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
const std::wstring ADMIN_ONLY = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
const std::wstring FILE_ADMIN_ONLY = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
const std::wstring UNDER_PROFILE =
    L"O:" + ALICE + L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;" + ALICE + L")";
const std::wstring FILE_UNDER_PROFILE = L"O:" + ALICE + L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;;" + ALICE + L")";
const std::wstring UNDER_ROOT =
    L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)"
    L"(A;OICIIOID;SDGXGWGR;;;AU)";
const std::wstring FILE_UNDER_ROOT = L"O:BAD:AI(A;ID;FA;;;BA)(A;ID;FA;;;SY)(A;ID;0x1200a9;;;BU)(A;ID;0x1301bf;;;AU)";
const std::wstring USERS_MODIFY = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)";
const std::wstring FILE_USERS_MODIFY = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1301bf;;;BU)";
// Users may delete what is in it (and only that).
const std::wstring USERS_DELETE_CHILD = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)(A;;DT;;;BU)";

TEST(ServiceManagerWindows, WhoMayReplaceTheBinary) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::wstring>> chain;  // the binary first, the root last
    std::optional<std::string> want;                         // the path named, none when safe
    std::string link = "";                                   // the entry that is a junction
    std::string why = " may be changed by users who are not administrators";
  };
  const std::string JUNCTION = " is a junction or link: install from the folder it leads to";

  const Case cases[] = {
      {"program files",
       {{"C:\\Program Files\\Tovmira\\tovmira.exe", FILE_UNDER_PROGRAM_FILES},
        {"C:\\Program Files\\Tovmira", UNDER_PROGRAM_FILES},
        {"C:\\Program Files", PROGRAM_FILES},
        {"C:\\", ROOT}},
       std::nullopt},
      {"program files, windows 11 root",
       {{"C:\\Program Files\\Tovmira\\tovmira.exe", FILE_UNDER_PROGRAM_FILES},
        {"C:\\Program Files\\Tovmira", UNDER_PROGRAM_FILES},
        {"C:\\Program Files", PROGRAM_FILES},
        {"C:\\", ROOT_11}},
       std::nullopt},
      {"program files, root with mapped rights",
       {{"C:\\Program Files\\Tovmira\\tovmira.exe", FILE_UNDER_PROGRAM_FILES},
        {"C:\\Program Files\\Tovmira", UNDER_PROGRAM_FILES},
        {"C:\\Program Files", PROGRAM_FILES},
        {"C:\\", ROOT_MAPPED}},
       std::nullopt},
      {"own folder in programdata",
       {{"C:\\ProgramData\\Tovmira\\tovmira.exe", FILE_ADMIN_ONLY},
        {"C:\\ProgramData\\Tovmira", ADMIN_ONLY},
        {"C:\\ProgramData", PROGRAM_DATA},
        {"C:\\", ROOT}},
       std::nullopt},
      {"inherited programdata",
       {{"C:\\ProgramData\\Tovmira\\tovmira.exe", FILE_UNDER_PROGRAM_DATA},
        {"C:\\ProgramData\\Tovmira", UNDER_PROGRAM_DATA},
        {"C:\\ProgramData", PROGRAM_DATA},
        {"C:\\", ROOT}},
       "C:\\ProgramData\\Tovmira"},
      {"straight in programdata",
       {{"C:\\ProgramData\\tovmira.exe", FILE_UNDER_PROGRAM_DATA}, {"C:\\ProgramData", PROGRAM_DATA}, {"C:\\", ROOT}},
       "C:\\ProgramData"},
      {"profile",
       {{"C:\\Users\\alice\\Tovmira\\tovmira.exe", FILE_UNDER_PROFILE},
        {"C:\\Users\\alice\\Tovmira", UNDER_PROFILE},
        {"C:\\Users\\alice", PROFILE},
        {"C:\\Users", USERS},
        {"C:\\", ROOT}},
       "C:\\Users\\alice\\Tovmira\\tovmira.exe"},
      {"users have modify",
       {{"C:\\Games\\Tovmira\\tovmira.exe", FILE_USERS_MODIFY},
        {"C:\\Games\\Tovmira", USERS_MODIFY},
        {"C:\\Games", USERS_MODIFY},
        {"C:\\", ROOT}},
       "C:\\Games\\Tovmira\\tovmira.exe"},
      {"folder made in the root",
       {{"C:\\Tools\\tovmira.exe", FILE_UNDER_ROOT}, {"C:\\Tools", UNDER_ROOT}, {"C:\\", ROOT}},
       "C:\\Tools\\tovmira.exe"},
      {"parent lets users delete the folder",
       {{"C:\\Shared\\Tovmira\\tovmira.exe", FILE_ADMIN_ONLY},
        {"C:\\Shared\\Tovmira", ADMIN_ONLY},
        {"C:\\Shared", USERS_DELETE_CHILD},
        {"C:\\", ROOT}},
       "C:\\Shared"},
      // C:\Tools leads to Program Files, but a user may delete it and make a folder of their own.
      {"through a junction",
       {{"C:\\Tools\\tovmira.exe", FILE_UNDER_PROGRAM_FILES},
        {"C:\\Tools", UNDER_PROGRAM_FILES},
        {"C:\\", ROOT}},
       "C:\\Tools", "C:\\Tools", JUNCTION},
      {"the binary itself a link",
       {{"C:\\Program Files\\Tovmira\\tovmira.exe", FILE_UNDER_PROGRAM_FILES},
        {"C:\\Program Files\\Tovmira", UNDER_PROGRAM_FILES},
        {"C:\\Program Files", PROGRAM_FILES},
        {"C:\\", ROOT}},
       "C:\\Program Files\\Tovmira\\tovmira.exe", "C:\\Program Files\\Tovmira\\tovmira.exe", JUNCTION},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Sddl>> held;
    std::vector<PathSecurity> chain;
    for (const auto& [path, sddl] : c.chain) {
      held.push_back(std::make_unique<Sddl>(sddl));
      ASSERT_TRUE(held.back()->ok()) << c.name << ": " << path;
      chain.push_back({path, held.back()->get(), path == c.link});
    }
    auto got = replaceable_in(chain);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(got, *c.want + c.why) << c.name;
    }
  }
}

// The binary's list with one more entry for Everyone of `type`, put together by hand: Wine's SDDL
// reader knows no conditional entries.
struct ListWithEntry {
  Sddl base{FILE_UNDER_PROGRAM_FILES};
  std::vector<DWORD> acl;  // DWORDs keep the list aligned
  SECURITY_DESCRIPTOR sd{};

  ListWithEntry(BYTE type, DWORD mask) {
    const ACL* old = base.dacl();
    std::vector<BYTE> bytes(sizeof(ACL));
    for (DWORD i = 0; old && i < old->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(const_cast<ACL*>(old), i, &ace)) continue;
      auto* p = static_cast<const BYTE*>(ace);
      bytes.insert(bytes.end(), p, p + static_cast<const ACE_HEADER*>(ace)->AceSize);
    }
    // header, mask, [object flags: none], Everyone (S-1-1-0), [a condition's "artx"]
    const bool object = type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
    const bool callback = type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
                          type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
    std::vector<BYTE> ace = {type, 0, 0, 0};
    for (int i = 0; i < 4; ++i) ace.push_back(static_cast<BYTE>(mask >> (8 * i)));
    if (object) ace.insert(ace.end(), 4, 0);
    const BYTE everyone[] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    ace.insert(ace.end(), everyone, everyone + sizeof everyone);
    if (callback) ace.insert(ace.end(), {'a', 'r', 't', 'x'});
    ace[2] = static_cast<BYTE>(ace.size());
    bytes.insert(bytes.end(), ace.begin(), ace.end());
    auto* header = reinterpret_cast<ACL*>(bytes.data());
    header->AclRevision = ACL_REVISION_DS;
    header->AclSize = static_cast<WORD>(bytes.size());
    header->AceCount = static_cast<WORD>((old ? old->AceCount : 0) + 1);
    acl.resize((bytes.size() + 3) / 4);
    std::memcpy(acl.data(), bytes.data(), bytes.size());
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&sd, base.owner(), FALSE);
    SetSecurityDescriptorDacl(&sd, TRUE, reinterpret_cast<ACL*>(acl.data()), FALSE);
  }
};

// Whom a condition or an object type lets in is not weighed: such an allow entry counts as
// granting its rights to users; a denial of any kind grants nothing.
TEST(ServiceManagerWindows, EntriesOfOtherKindsCountAsGranting) {
  struct Case {
    const char* name;
    BYTE type;
    DWORD mask;
    bool refused;
  };
  const Case cases[] = {
      {"conditional, full control", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, FILE_ALL_ACCESS, true},
      {"conditional, generic write", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, GENERIC_WRITE, true},
      {"conditional, read and run", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0x1200a9, false},
      {"object entry", ACCESS_ALLOWED_OBJECT_ACE_TYPE, FILE_ALL_ACCESS, true},
      {"conditional object entry", ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, DELETE, true},
      {"conditional denial", ACCESS_DENIED_CALLBACK_ACE_TYPE, FILE_ALL_ACCESS, false},
      {"plain entry", ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, true},  // the list builder's own check
  };
  Sddl folder(UNDER_PROGRAM_FILES), program_files(PROGRAM_FILES), root(ROOT);
  for (const auto& c : cases) {
    ListWithEntry file(c.type, c.mask);
    ASSERT_TRUE(IsValidSecurityDescriptor(&file.sd)) << c.name;
    const PathSecurity chain[] = {{"C:\\Program Files\\Tovmira\\tovmira.exe", &file.sd},
                                  {"C:\\Program Files\\Tovmira", folder.get()},
                                  {"C:\\Program Files", program_files.get()},
                                  {"C:\\", root.get()}};
    EXPECT_EQ(replaceable_in(chain).has_value(), c.refused) << c.name;
  }
}

TEST(ServiceManagerWindows, StatusReports) {
  struct Case {
    ServicePhase phase;
    int code;
    DWORD state, controls, win32, specific;
  };
  const Case cases[] = {
      {ServicePhase::running, 0, SERVICE_RUNNING,
       SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN, 0, 0},
      {ServicePhase::stopping, 0, SERVICE_STOP_PENDING, 0, 0, 0},
      {ServicePhase::stopped, 0, SERVICE_STOPPED, 0, 0, 0},
      {ServicePhase::stopped, 1, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1},
      {ServicePhase::stopped, 3, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 3},
  };
  for (const auto& c : cases) {
    SERVICE_STATUS s = service_status_for(c.phase, c.code);
    EXPECT_EQ(s.dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(s.dwCurrentState, c.state);
    EXPECT_EQ(s.dwControlsAccepted, c.controls);
    EXPECT_EQ(s.dwWin32ExitCode, c.win32) << c.code;
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.specific) << c.code;
    EXPECT_EQ(s.dwCheckPoint, 0u);
    EXPECT_EQ(s.dwWaitHint, 5000u);
  }
}

TEST(ServiceManagerWindows, ControlsThatStopTheDaemon) {
  const std::pair<DWORD, bool> cases[] = {
      {SERVICE_CONTROL_STOP, true},         {SERVICE_CONTROL_PRESHUTDOWN, true},
      {SERVICE_CONTROL_SHUTDOWN, true},     {SERVICE_CONTROL_INTERROGATE, false},
      {SERVICE_CONTROL_PAUSE, false},       {SERVICE_CONTROL_PARAMCHANGE, false},
  };
  for (const auto& [control, stops] : cases) EXPECT_EQ(control_stops(control), stops) << control;
}

TEST(ServiceManagerWindows, StartRestartsARunningService) {
  struct Case {
    std::vector<DWORD> states;  // what the manager says, one answer per question
    std::vector<V> runs;
  };
  const V stop{"sc", "stop", "TovmiraVPNRera"}, start{"sc", "start", "TovmiraVPNRera"};
  const Case cases[] = {
      {{0}, {start}},
      {{SERVICE_STOPPED}, {start}},
      {{SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED}, {stop, start}},
      {{SERVICE_STOP_PENDING, SERVICE_STOPPED}, {start}},
      {{SERVICE_START_PENDING, SERVICE_STOPPED}, {stop, start}},
  };
  for (const auto& c : cases) {
    std::vector<V> runs;
    std::size_t asked = 0;
    RunCommand record = [&](std::span<const std::string> argv) {
      runs.emplace_back(argv.begin(), argv.end());
      return true;
    };
    auto state = [&] { return c.states[std::min(asked++, c.states.size() - 1)]; };
    EXPECT_TRUE(start_or_restart(record, state, std::chrono::seconds(5)));
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(asked, c.states.size());
  }
}

}  // namespace
}  // namespace tovmira
