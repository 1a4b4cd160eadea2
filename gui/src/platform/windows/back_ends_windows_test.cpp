// The tray's Windows back-ends, run under Wine: child runs, the RunAs wrapper text, the
// private temporary file, the instance lock, program lookups and the native menu.
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/tcp_owner_seam.hpp"
#include "foundations/encoding.hpp"
#include "menu_model.hpp"
#include "platform/child_run.hpp"
#include "platform/desktop.hpp"
#include "platform/env.hpp"
#include "platform/private_temp.hpp"
#include "platform/single_instance.hpp"
#include "platform/system_runs.hpp"
#include "platform/windows/file_owner.hpp"
#include "platform/windows/native_menu.hpp"
#include "platform/windows/win_run.hpp"
#include "platform/winsock_init.hpp"
#include "platform/system_words.hpp"
#include "platform/windows/private_temp_sddl.hpp"
#include "platform/windows/security.hpp"
#include "foundations/text.hpp"
#include <aclapi.h>
#include <sddl.h>
#include "platform/tray_icon.hpp"
#include "platform/windows/shell_notify.hpp"
#include "core_transfers.hpp"
#include "platform/windows/win_text.hpp"
#include "requests.hpp"

namespace tovmira {
namespace {

std::string cmd_exe() { return get_env("ComSpec").value_or("C:\\windows\\system32\\cmd.exe"); }

// Sets a variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(std::string name, const std::string& value) : name_(std::move(name)), old_(get_env(name_)) {
    set_env(name_, value);
  }
  ~EnvVar() {
    if (old_) set_env(name_, *old_);
    else unset_env(name_);
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::filesystem::path fresh_dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("tovmira-test-" + name + "-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

void touch(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(WindowsChildRun, InputOutputErrorAndExitCode) {
  auto r = run_child({cmd_exe(), "/c", "set /p X= & echo out %X% & echo err 1>&2 & exit 7"}, "typed\r\n", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 7u);
  EXPECT_NE(r->out.find("out typed"), std::string::npos) << r->out;
  EXPECT_NE(r->err.find("err"), std::string::npos) << r->err;
  auto quiet = run_child({cmd_exe(), "/c", "echo out"}, {}, false);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->out, "");
  EXPECT_EQ(quiet->exit_code, 0u);
}

TEST(WindowsChildRun, AMissingProgramIsTheSystemsText) {
  auto r = run_child({"C:\\no\\such\\program.exe"}, {}, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot start C:\\no\\such\\program.exe"), std::string::npos) << r.error();
}

TEST(WindowsHiddenRun, ExitCodeGivesOkOrFailed) {
  EXPECT_EQ(run_hidden(cmd_exe(), {"/c", "exit 0"}), TrayResult("OK"));
  EXPECT_EQ(run_hidden("reg", {"query", "HKCU\\Software\\tovmira-no-such-key-for-tests"}),
            TrayResult(std::unexpected(std::string("reg failed"))));
}

TEST(WindowsHiddenRun, SystemProgramsComeFromTheSystemFolder) {
  wchar_t dir[MAX_PATH];
  const std::string sys = from_wstring(std::wstring_view(dir, GetSystemDirectoryW(dir, MAX_PATH)));
  EXPECT_EQ(system_program("reg"), sys + "\\reg.exe");
  EXPECT_EQ(system_program("RUNDLL32"), sys + "\\rundll32.exe");
  EXPECT_EQ(system_program("powershell"), sys + "\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(system_program("C:\\x\\tovmira.exe"), "C:\\x\\tovmira.exe");
}

TEST(WindowsElevation, WrapperScriptQuotesEachArgument) {
  EXPECT_EQ(powershell_quote("it's"), "'\"it''s\"'");
  EXPECT_EQ(elevation_script("C:\\Program Files\\tovmira\\tovmira.exe", {"config-import", "C:\\t\\a b.ini", "--start"}),
            "try { $p = Start-Process -FilePath '\"C:\\Program Files\\tovmira\\tovmira.exe\"' -ArgumentList "
            "@('\"config-import\"','\"C:\\t\\a b.ini\"','\"--start\"') -Verb RunAs -Wait -PassThru -WindowStyle "
            "Hidden -ErrorAction Stop; exit $p.ExitCode } catch { exit 1223 }");
}

TEST(WindowsPrivateTemp, OwnerOnlyFolderGoneAfterUse) {
  std::string dir, path;
  {
    auto f = PrivateTempFile::create("tovmira-1-2.ini", "name=Ann\n");
    ASSERT_TRUE(f) << f.error();
    dir = f->folder();
    path = f->path();
    auto text = f->read();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, "name=Ann\n");
    // The folder's owner-only access list is not checked here: Wine keeps no security
    // descriptors on a file system without extended attributes, and reports a default one.
    std::ofstream(path_from_utf8(dir) / "left-by-the-core.tmp") << "x";
  }
  EXPECT_FALSE(std::filesystem::exists(path_from_utf8(path)));
  EXPECT_FALSE(std::filesystem::exists(path_from_utf8(dir)));
  EXPECT_FALSE(PrivateTempFile::create("..\\x.ini", "x"));
  EXPECT_FALSE(PrivateTempFile::create("a/b.ini", "x"));
}

TEST(WindowsInstanceLock, SecondAcquireFailsUntilTheFirstEnds) {
  uint16_t port = 0;
  for (uint16_t p = 47950; p < 48050 && !port; ++p) {
    if (acquire_instance_lock(p)) port = p;
  }
  ASSERT_NE(port, 0);
  auto first = acquire_instance_lock(port);
  ASSERT_TRUE(first);
  EXPECT_FALSE(acquire_instance_lock(port));
  first.reset();
  EXPECT_TRUE(acquire_instance_lock(port));
}

TEST(WindowsLookup, PathSplitsAsTheSystemDoes) {
  const auto d = fresh_dir("path");
  const auto a = d / "a;b", c = d / "c", dirlike = d / "d";
  touch(a / "mumble.exe");
  touch(c / "mumble.exe");
  std::filesystem::create_directories(dirlike / "mumble.exe");  // a folder of that name is no program
  const std::string A = path_to_utf8(a), C = path_to_utf8(c), D = path_to_utf8(dirlike);
  {
    EnvVar path("PATH", ";relative;" + D + ";\"" + A + "\";" + C);
    EXPECT_EQ(find_on_path("mumble"), A + "\\mumble.exe");
  }
  {
    EnvVar path("PATH", D + ";" + C);
    EXPECT_EQ(find_on_path("mumble.exe"), C + "\\mumble.exe");
  }
  std::filesystem::remove_all(d);
}

TEST(WindowsLookup, MumbleUnderProgramFilesBeforePath) {
  const auto d = fresh_dir("mumble");
  const auto pf = d / "pf", x86 = d / "x86", onpath = d / "bin";
  std::filesystem::create_directories(pf);
  touch(x86 / "Mumble" / "mumble.exe");
  touch(onpath / "mumble.exe");
  EnvVar a("ProgramFiles", path_to_utf8(pf)), b("ProgramFiles(x86)", path_to_utf8(x86)),
      c("ProgramW6432", path_to_utf8(pf)), p("PATH", path_to_utf8(onpath));
  EXPECT_EQ(find_mumble_client(), path_to_utf8(x86) + "\\Mumble\\mumble.exe");
  touch(pf / "Mumble" / "client" / "mumble.exe");
  EXPECT_EQ(find_mumble_client(), path_to_utf8(pf) + "\\Mumble\\client\\mumble.exe");
  std::filesystem::remove_all(pf);
  std::filesystem::remove_all(x86);
  EXPECT_EQ(find_mumble_client(), path_to_utf8(onpath) + "\\mumble.exe");
  std::filesystem::remove_all(d);
}

TEST(WindowsAutostart, RunValueAddedAndRemovedThroughReg) {
  ASSERT_TRUE(write_autostart_entry(true));
  EXPECT_TRUE(autostart_entry_exists());
  ASSERT_TRUE(write_autostart_entry(false));
  EXPECT_FALSE(autostart_entry_exists());
  EXPECT_EQ(write_autostart_entry(false), TrayResult(std::unexpected(std::string("reg failed"))));
}

TEST(WindowsNativeMenu, ShowsWhatTheModelHoldsDividersIncluded) {
  MenuModel m;
  const MenuId sub = m.make_submenu("Voice chat (Mumble)");
  m.append(sub, m.make("Join ann@lan & co"));
  m.append(sub, m.make("No voice server", false));
  m.append(m.root(), m.make("Connect"));
  m.append(m.root(), sub);
  m.append(m.root(), m.make_separator());
  m.append(m.root(), m.make_check("Start at boot", true));
  m.append(m.root(), m.make_check("Other", false));
  HMENU h = build_native_menu(m);
  EXPECT_EQ(describe_native_menu(h, m), m.describe());
  EXPECT_EQ(describe_native_menu(h, m),
            "0\tConnect\t1\t-\n0\tVoice chat (Mumble)>\t1\t-\n1\tJoin ann@lan & co\t1\t-\n1\tNo voice server\t0\t-\n"
            "0\tsep\t0\t-\n0\tStart at boot\t1\t1\n0\tOther\t1\t0\n");
  DestroyMenu(h);
}

// A loopback server that keeps what each client sent (up to its line feed), answers "OK" after
// `delay_ms` and closes; `count` clients, on a thread of its own.
class LineServer {
 public:
  explicit LineServer(int count, int delay_ms = 0) {
    ensure_winsock();
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(s_, 4);
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, count, delay_ms] {
      for (int i = 0; i < count; ++i) {
        SOCKET c = accept(s_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        std::string line;
        char ch;
        while (recv(c, &ch, 1, 0) == 1 && ch != '\n') line += ch;
        if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        send(c, "OK\n", 3, 0);
        closesocket(c);
        lines.push_back(line);
      }
    });
  }
  ~LineServer() {
    closesocket(s_);
    wait();
  }
  // Until `count` clients were served (or the listener closed).
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port = 0;
  std::vector<std::string> lines;

 private:
  SOCKET s_;
  std::thread thread_;
};

TEST(WindowsControlPort, TheTokenGoesOnlyToAPrivilegedServer) {
  const auto d = fresh_dir("token");
  std::ofstream(d / "ipc.token") << "tok-for-tests\n";
  std::vector<std::string> got;
  {
    LineServer server(2);
    TrayControlTarget t;
    t.token_dir = path_to_utf8(d);
    t.port = server.port;
    t.reply_timeout_ms = 3000;
    // Under Wine neither this test's server nor the token file's owner is privileged: refused,
    // and the server sees the connection close with nothing sent.
    EXPECT_EQ(control_request_to(t, "status", ""), TrayResult(std::unexpected(std::string(SERVICE_NOT_RUNNING))));
    t.check_owner = false;
    EXPECT_EQ(control_request_to(t, "status", ""), TrayResult("OK"));
    server.wait();
    got = server.lines;
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1].rfind("tok-for-tests status", 0), 0u) << got[1];
  std::filesystem::remove_all(d);
}

// The token file's owner as a test says, put back at the end of the scope.
class FileOwnerAnswer {
 public:
  explicit FileOwnerAnswer(std::optional<bool> privileged) : saved_(file_owner_query()) {
    answer_ = privileged;
    file_owner_query() = [](const std::string&) { return answer_; };
  }
  ~FileOwnerAnswer() { file_owner_query() = saved_; }

 private:
  static inline std::optional<bool> answer_;
  FileOwnerQuery saved_;
};

// A standard user cannot open the service's token (access denied), yet any user may ask the
// service manager for the service's process id: the token goes to that process.
TEST(WindowsControlPort, TheTokenGoesToTheServiceKnownByItsProcess) {
  constexpr DWORD SERVICE = 500, OTHER = 600;
  const ProcessToken user{true, false, "S-1-5-21-9-9-9-1001", "PC\\mallory"};
  const ProcessToken admin{true, true, "S-1-5-21-9-9-9-500", "PC\\admin"};
  struct Case {
    const char* what;
    DWORD listener;
    std::optional<DWORD> service;
    std::optional<ProcessToken> token;  // none: the token query is refused
    std::optional<bool> file_by_system;  // none: the token file's owner cannot be read
    bool reached;
  } cases[] = {
      {"the genuine service, its token closed to us", SERVICE, SERVICE, std::nullopt, true, true},
      {"a stranger's listener while the service runs", OTHER, SERVICE, std::nullopt, true, false},
      {"a stranger whose token says a user", OTHER, SERVICE, user, true, false},
      {"a stranger while no service runs", OTHER, std::nullopt, user, true, false},
      {"an elevated administrator's own daemon", OTHER, std::nullopt, admin, true, true},
      {"the service with a token file of a user's", SERVICE, SERVICE, std::nullopt, false, false},
      {"an administrator's daemon with a token file of a user's", OTHER, std::nullopt, admin, false, false},
      {"the service with a token file whose owner cannot be read", SERVICE, SERVICE, std::nullopt, std::nullopt,
       false},
      {"a listener the table names no process for", 0, SERVICE, std::nullopt, true, false},
  };
  const auto d = fresh_dir("service-pid");
  std::ofstream(d / "ipc.token") << "tok-for-tests\n";
  for (const auto& c : cases) {
    std::vector<std::string> got;
    TrayResult result;
    {
      LineServer server(1);
      testing::TcpOwnerSeam seam;
      seam.owner_of_port[server.port] = c.listener;
      seam.service = c.service;
      if (c.token) seam.tokens[c.listener] = *c.token;
      FileOwnerAnswer owner(c.file_by_system);
      TrayControlTarget t;
      t.token_dir = path_to_utf8(d);
      t.port = server.port;
      t.reply_timeout_ms = 3000;
      result = control_request_to(t, "status", "");
      server.wait();
      got = server.lines;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    if (c.reached) {
      EXPECT_EQ(result, TrayResult("OK")) << c.what;
      EXPECT_EQ(got[0], "tok-for-tests status ") << c.what;
    } else {
      EXPECT_EQ(result, TrayResult(std::unexpected(std::string(SERVICE_NOT_RUNNING)))) << c.what;
      EXPECT_EQ(got[0], "") << c.what;  // the connection closed with nothing sent
    }
  }
  std::filesystem::remove_all(d);
}

// A service that takes the request and then says nothing: the tray's text is the system's own
// message for a timed-out connection, not the C runtime's "Unknown error".
TEST(WindowsControlPort, ASilentServiceTimesOutInTheSystemsWords) {
  const auto d = fresh_dir("silent");
  std::ofstream(d / "ipc.token") << "tok\n";
  {
    LineServer server(1, 1500);
    TrayControlTarget t;
    t.token_dir = path_to_utf8(d);
    t.port = server.port;
    t.check_owner = false;
    t.reply_timeout_ms = 300;
    const TrayResult r = control_request_to(t, "status", "");
    ASSERT_FALSE(r);
    // Wine's message table has no socket errors: there the English words of Windows stand in.
    const std::string system_words = system_message_text(WSAETIMEDOUT, 0);
    EXPECT_EQ(r.error(), system_words.empty() ? std::string(WINDOWS_TIMED_OUT_WORDS) : system_words);
    EXPECT_EQ(r.error().find("Unknown error"), std::string::npos) << r.error();
  }
  std::filesystem::remove_all(d);
}

// The token's group on Windows is a local group an administrator adds the account to; the text
// names the command with this user's own name and never the Linux remedy.
TEST(WindowsControlPort, AnUnreadableTokenNamesTheWindowsRemedy) {
  wchar_t buf[257];
  DWORD n = 257;
  ASSERT_TRUE(GetUserNameW(buf, &n));
  const std::string me = from_wstring(std::wstring_view(buf, n - 1));
  const std::string quoted = me.find(' ') == std::string::npos ? me : "\"" + me + "\"";
  EXPECT_EQ(token_unreadable_text(),
            "cannot read the control token: ask an administrator to add your account to group tovmira "
            "(net localgroup tovmira " + quoted + " /add), then sign in again");
}

// A shell that is not up for the first 30 s of a sign-in, on a clock of the test's own.
struct LateShell {
  static inline std::chrono::milliseconds now{0};
  static inline int refused = 0;
  static inline std::vector<std::wstring> added;  // the tooltips of the adds that worked
  static inline bool present = false;
  static BOOL WINAPI notify(DWORD message, PNOTIFYICONDATAW data) {
    if (now < std::chrono::seconds(30)) {
      ++refused;
      return FALSE;
    }
    if (message == NIM_ADD) {
      if (present) return FALSE;
      present = true;
      added.emplace_back(data->szTip);
      return TRUE;
    }
    if (message == NIM_DELETE) present = false;
    return present;
  }
};

// Runs the icon window's messages for a while of real time.
void pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    Sleep(5);
  }
}

TEST(WindowsTrayIcon, ALateShellGetsTheIconOnceItIsUpAndTheTrayKeepsRunning) {
  set_shell_notify_for_tests(&LateShell::notify, 20);
  std::unique_ptr<TrayIcon> icon = create_tray_icon(std::vector<uint8_t>(64 * 64 * 4, 0x80), "tovmira",
                                                    std::chrono::seconds(10));
  ASSERT_TRUE(icon) << "no shell yet is no reason to end";
  // Thirty seconds of the test's clock, one per retry.
  while (LateShell::now < std::chrono::seconds(29)) {
    LateShell::now += std::chrono::seconds(1);
    pump(25);
    if (LateShell::now == std::chrono::seconds(12)) icon->set_tooltip("tovmira\n○ Disconnected");
  }
  EXPECT_TRUE(LateShell::added.empty());
  EXPECT_GE(LateShell::refused, 10) << "tried again meanwhile";
  LateShell::now = std::chrono::seconds(31);
  pump(200);
  ASSERT_EQ(LateShell::added.size(), 1u) << "added by a retry once the shell answers";
  EXPECT_EQ(LateShell::added[0], L"tovmira\n○ Disconnected") << "with the tooltip set meanwhile";
  const int tries = LateShell::refused;
  pump(100);
  EXPECT_EQ(LateShell::refused, tries) << "no retries once it is in";

  // The shell starts again and says so: the icon comes back at once.
  LateShell::present = false;
  const HWND window = FindWindowW(L"TovmiraTrayIconWindow", nullptr);
  ASSERT_NE(window, nullptr);
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(LateShell::added.size(), 2u);
  icon.reset();
  EXPECT_FALSE(LateShell::present) << "taken out at the end";
  set_shell_notify_for_tests(nullptr, 2000);
}

// Beside the tray, else in the service's folder under %ProgramFiles%, never on PATH; none
// found is said plainly, before any elevation is asked for.
TEST(WindowsCoreLookup, BesideTheTrayThenTheInstallFolder) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(core_exe_path(), path_to_utf8(std::filesystem::path(self).parent_path() / "tovmira.exe"));
  const auto d = fresh_dir("programfiles");
  EnvVar pf("ProgramFiles", path_to_utf8(d));
  EnvVar path("PATH", path_to_utf8(d / "bin"));
  touch(d / "bin" / "tovmira.exe");
  const CoreCommand none = core_command_for("tovmira");
  EXPECT_EQ(none.core, "");
  const TrayResult missing = std::unexpected(std::string("tovmira.exe not found next to tovmira-tray.exe"));
  EXPECT_EQ(run_core_plain(none, {"config-export"}), missing);
  EXPECT_EQ(export_config_elevated(none), missing) << "no elevation prompt for a core that is not there";
  touch(d / "TovmiraVPNRera" / "tovmira.exe");
  EXPECT_EQ(core_command_for("tovmira").core, path_to_utf8(d / "TovmiraVPNRera" / "tovmira.exe"));
  EXPECT_EQ(core_command_for("C:\\x\\tovmira.exe").core, "C:\\x\\tovmira.exe");
  std::filesystem::remove_all(d);
}

// The allow entries of an access list as "SID:mask:flags", and whether it is protected.
std::vector<std::string> allow_entries(PSECURITY_DESCRIPTOR sd, bool* protected_list) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  *protected_list = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  std::vector<std::string> out;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return {"no list"};
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* hdr = static_cast<ACE_HEADER*>(ace);
    if (hdr->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.push_back("other entry");
      continue;
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(&allowed->SidStart, &text);
    char mask[16];
    std::snprintf(mask, sizeof mask, "%lx", static_cast<unsigned long>(allowed->Mask));
    out.push_back(strf("{}:{}:{}", from_wstring(text ? text : L"?"), std::string(mask),
                       static_cast<unsigned>(hdr->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))));
    LocalFree(text);
  }
  return out;
}

// The elevated core may run as another administrator than the signed-in user: the folder and
// the file in it admit the user and Administrators, nobody else. Wine keeps no descriptors of
// its own making (it reports a default list), so the descriptor handed to CreateDirectoryW is
// what is checked.
TEST(WindowsPrivateTemp, TheUserAndAdministratorsOnly) {
  const std::string me = from_wstring(current_user_sid_text());
  ASSERT_FALSE(me.empty());
  const std::vector<std::string> want{me + ":1f01ff:3", "S-1-5-32-544:1f01ff:3"};
  Sddl handed(private_temp_folder_sddl(current_user_sid_text()));
  ASSERT_TRUE(handed.ok());
  bool prot = false;
  EXPECT_EQ(allow_entries(handed.get(), &prot), want);
  EXPECT_TRUE(prot) << "nothing inherited from the temporary folder above";

  auto f = PrivateTempFile::create("tovmira-3-4.ini", "secret=x\n");
  ASSERT_TRUE(f) << f.error();
  auto text = f->read();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "secret=x\n");
}

}  // namespace
}  // namespace tovmira
