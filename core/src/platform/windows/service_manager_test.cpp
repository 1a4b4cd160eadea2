#include <gtest/gtest.h>

#include <memory>

#include "platform/service_manager.hpp"
#include "platform/tcp_socket.hpp"
#include "platform/windows/security.hpp"
#include "platform/windows/service_status.hpp"

namespace tovmira {
namespace {

using V = std::vector<std::string>;

TEST(ServiceManagerWindows, ScLists) {
  std::vector<std::vector<std::string>> runs;
  RunCommand record = [&](std::span<const std::string> argv) {
    runs.emplace_back(argv.begin(), argv.end());
    return true;
  };
  ASSERT_TRUE(register_service("C:\\Program Files\\Tovmira\\tovmira.exe", record));
  EXPECT_TRUE(enable_service(record));
  EXPECT_TRUE(start_service_now(record));  // not registered here: a plain start
  ASSERT_EQ(runs.size(), 6u);
  EXPECT_EQ(runs[0], (V{"sc", "create", "TovmiraVPNRera", "binPath=", "\"C:\\Program Files\\Tovmira\\tovmira.exe\" service",
                        "start=", "auto", "DisplayName=", "Tovmira VPN Rera"}));
  EXPECT_EQ(runs[1], (V{"sc", "description", "TovmiraVPNRera", "Decentralized peer-to-peer Layer 2 VPN for LAN gaming"}));
  EXPECT_EQ(runs[2], (V{"sc", "failure", "TovmiraVPNRera", "reset=", "60", "actions=", "restart/2000"}));
  EXPECT_EQ(runs[3], (V{"sc", "failureflag", "TovmiraVPNRera", "1"}));
  EXPECT_EQ(runs[4], (V{"sc", "config", "TovmiraVPNRera", "start=", "auto"}));
  EXPECT_EQ(runs[5], (V{"sc", "start", "TovmiraVPNRera"}));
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
  };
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
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Sddl>> held;
    std::vector<PathSecurity> chain;
    for (const auto& [path, sddl] : c.chain) {
      held.push_back(std::make_unique<Sddl>(sddl));
      ASSERT_TRUE(held.back()->ok()) << c.name << ": " << path;
      chain.push_back({path, held.back()->get()});
    }
    auto got = replaceable_in(chain);
    if (!c.want) {
      EXPECT_EQ(got, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(got, *c.want + " may be changed by users who are not administrators") << c.name;
    }
  }
}

TEST(ServiceManagerWindows, StatusReports) {
  struct Case {
    ServicePhase phase;
    int code;
    DWORD state, controls, win32, specific;
  };
  const Case cases[] = {
      {ServicePhase::running, 0, SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0},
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
