// The tray's windows on a real X server (Xvfb), driven by xdotool at the windows' own
// coordinates, with the menu logic and a recording shell behind them.
#include <gtest/gtest.h>  // before X11, whose macros clash with it

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Text_Display.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "foundations/encoding.hpp"
#include "foundations/identity.hpp"
#include "foundations/text.hpp"
#include "platform/desktop.hpp"
#include "platform/env.hpp"
#include "tray_test_support.hpp"
#include "app_windows.hpp"
#include "ui_pieces.hpp"

extern char** environ;

// The font and X libraries keep their caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig\nleak:libX11\nleak:libXft\n"; }

namespace tovmira {
namespace {

using testing::TrayRig;

// Output goes nowhere; `keep` (if any) becomes the child's fd 3.
pid_t spawn(const std::vector<std::string>& argv, int keep = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (keep >= 0) posix_spawn_file_actions_adddup2(&fa, keep, 3);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Runs a tool while FLTK keeps handling events (the tool's clicks need the windows to answer).
void run_pumping(std::vector<std::string> argv) {
  argv[0] = find_on_path(argv[0]).value_or(argv[0]);
  pid_t pid = spawn(argv);
  ASSERT_GT(pid, 0) << argv[0];
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) Fl::wait(0.01);
  // The tool's requests are done; a round trip then brings every event they caused into our
  // queue, and the loop below handles them (and what they make FLTK do in turn).
  for (int i = 0; i < 5; ++i) {
    if (fl_display) XSync(fl_display, False);
    while (fl_display && XPending(fl_display)) Fl::wait(0);
    Fl::wait(0.01);
  }
}

bool wait_until(const std::function<bool()>& cond, double seconds = 5) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    Fl::wait(0.02);
  }
  return cond();
}

Fl_Window* window_titled(const std::string& title) {
  for (Fl_Window* w = Fl::first_window(); w; w = Fl::next_window(w))
    if (w->label() && title == w->label()) return w;
  return nullptr;
}

template <class T = Fl_Widget>
T* widget_labelled(Fl_Group* g, const std::string& label, int nth = 0) {
  for (int i = 0; i < g->children(); ++i) {
    Fl_Widget* c = g->child(i);
    if (c->label() && label == c->label() && nth-- == 0) return dynamic_cast<T*>(c);
    if (auto* sub = c->as_group())
      if (T* found = widget_labelled<T>(sub, label, nth)) return found;
  }
  return nullptr;
}

template <class T>
std::vector<T*> widgets_of(Fl_Group* g) {
  std::vector<T*> out;
  for (int i = 0; i < g->children(); ++i) {
    Fl_Widget* c = g->child(i);
    if (auto* t = dynamic_cast<T*>(c)) out.push_back(t);
    if (auto* sub = c->as_group()) {
      auto more = widgets_of<T>(sub);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  return out;
}

// The display's first shown line (kept protected by FLTK).
struct TopLine : Fl_Text_Display {
  static int of(Fl_Text_Display* d) { return d->*(&TopLine::mTopLineNum); }
};

// Xvfb on the first display it can own. It tells which through -displayfd once it accepts
// connections, so two tests starting at once never end up sharing one server.
class XServer {
 public:
  XServer() {
    for (int n = 77 + static_cast<int>(::getpid() % 400); n < 77 + 2000; ++n) {
      const std::string lock = strf("/tmp/.X{}-lock", n);
      struct stat st{};
      if (::stat(lock.c_str(), &st) == 0) continue;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return;
      pid_ = spawn({find_on_path("Xvfb").value_or("/usr/bin/Xvfb"), strf(":{}", n), "-displayfd", "3", "-screen",
                    "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                   fds[1]);
      ::close(fds[1]);
      std::string got;
      char buf[32];
      pollfd p{fds[0], POLLIN, 0};
      while (got.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
        const ssize_t k = ::read(fds[0], buf, sizeof buf);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
      }
      ::close(fds[0]);
      if (got == strf("{}\n", n)) {
        display_ = strf(":{}", n);
        return;
      }
      stop();  // someone else won that display
    }
  }
  ~XServer() { stop(); }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::string display_;
};

class AppWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_on_path("Xvfb") || !find_on_path("xdotool")) GTEST_SKIP() << "Xvfb and xdotool are needed";
    x_ = std::make_unique<XServer>();
    ASSERT_FALSE(x_->display().empty());
    set_env("DISPLAY", x_->display());
    init_identity();
  }
  void open_display() {
    fl_open_display();
    auto w = make_tray_windows();
    windows_ = static_cast<AppWindows*>(w.get());
    rig_.g.windows = std::move(w);
  }
  void TearDown() override {
    rig_.g.windows.reset();  // each test runs in a process of its own, with its own X server
  }
  // A left click at the window's own coordinates.
  void click(Fl_Window* w, int x, int y) {
    run_pumping({"xdotool", "mousemove", "--window", std::to_string(fl_xid(w)), std::to_string(x), std::to_string(y),
                 "click", "1"});
  }
  void click(Fl_Widget* widget) {
    ASSERT_NE(widget, nullptr);
    Fl_Window* w = widget->window();
    while (w->window()) w = w->window();
    click(w, widget->x() + widget->w() / 2, widget->y() + widget->h() / 2);
  }
  void type(const std::string& text) { run_pumping({"xdotool", "type", "--delay", "5", text}); }
  // The answer to the last request of that code (the pending action follows its id).
  void reply(uint8_t code, TrayResult r) {
    handle_reply(rig_.g, TrayReply{code, std::move(r), std::nullopt, last_id_[code]});
    for (int i = 0; i < 10; ++i) Fl::wait(0.01);
  }
  // The settings window as the first getcfg reply shows it.
  Fl_Window* open_settings() {
    open_display();
    reply(req::getcfg, std::string("secret=s\n"));
    return shown(strf("{} — Settings", app_name()));
  }
  std::vector<TrayRequest> requests() {
    auto out = rig_.take_requests();
    for (const auto& r : out) last_id_[r.code] = r.id;
    return out;
  }
  Fl_Window* shown(const std::string& title) {
    Fl_Window* w = nullptr;
    EXPECT_TRUE(wait_until([&] { return (w = window_titled(title)) && w->visible(); })) << title;
    return w;
  }

  std::unique_ptr<XServer> x_;
  TrayRig rig_;
  AppWindows* windows_ = nullptr;
  std::map<uint8_t, uint64_t> last_id_;
};

std::string title(const char* rest) { return strf("{} — {}", app_name(), rest); }

std::string decoded(const std::string& b64) {
  auto b = base64_decode(b64);
  return b ? std::string(b->begin(), b->end()) : std::string("?");
}

TEST_F(AppWindowsTest, SettingsFillEditSave) {
  open_display();
  reply(req::getcfg, std::string("mqtt_tls=TRUE\nsecret=s3cr3t\ntopic=room\r\nname=Box\nmqtt_verify=Yes\n"));
  Fl_Window* w = shown(title("Settings"));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->h(), 926);
  EXPECT_STREQ(w->xclass(), "tovmira");
  auto* tls = widget_labelled<Fl_Check_Button>(w, "MQTT over TLS");
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(tls->value());
  EXPECT_TRUE(widget_labelled<Fl_Check_Button>(w, "Verify TLS certificate")->value());
  auto* secret = widget_labelled<Fl_Secret_Input>(w, "Secret");
  ASSERT_NE(secret, nullptr);
  EXPECT_TRUE(secret->visible());
  EXPECT_STREQ(secret->value(), "s3cr3t");
  EXPECT_FALSE(widget_labelled<Fl_Input>(w, "Secret", 1)->visible());  // the plain twin

  // Show, then a refill masks it again
  click(widget_labelled(w, "Show"));
  EXPECT_FALSE(secret->visible());
  reply(req::getcfg, std::string("secret=other\n"));
  EXPECT_TRUE(secret->visible());
  EXPECT_STREQ(secret->value(), "other");
  EXPECT_FALSE(tls->value());  // missing key: unticked
  EXPECT_EQ(widget_labelled(w, "Hide"), nullptr);

  auto* topic = widget_labelled<Fl_Input>(w, "Topic (room)");
  click(topic);
  type("lan");
  auto* name = widget_labelled<Fl_Input>(w, "Device name");
  name->value("  Ann   Lee!! ");
  requests();
  click(widget_labelled(w, "Save"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::setcfg);
  const std::string text = decoded(sent[0].arg);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);
  EXPECT_NE(text.find("\ntopic=lan\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nname=Ann Lee\n"), std::string::npos) << text;
  EXPECT_STREQ(name->value(), "Ann Lee");
  EXPECT_FALSE(widget_labelled(w, "Save")->active());
  reply(req::setcfg, std::string("OK"));
  EXPECT_TRUE(wait_until([&] { return !w->visible(); }));
  ASSERT_EQ(rig_.shell.boxes.size(), 1u);
  EXPECT_EQ(rig_.shell.boxes[0], "info: Saved. The device name was saved as “Ann Lee”.");
}

TEST_F(AppWindowsTest, SettingsRefusesALineBreak) {
  Fl_Window* w = open_settings();
  ASSERT_NE(w, nullptr);
  widget_labelled<Fl_Input>(w, "MQTT password")->value("pw\nmqtt=evil:1");
  requests();
  click(widget_labelled(w, "Save"));
  EXPECT_TRUE(requests().empty());
  const std::string status = "“MQTT password” cannot contain a line break";
  Fl_Widget* line = widget_labelled(w, status);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->labelcolor(), fl_rgb_color(0xFF, 0x6B, 0x6B));
}

TEST_F(AppWindowsTest, SettingsConnectWaitsAndCancelStops) {
  Fl_Window* w = open_settings();
  ASSERT_NE(w, nullptr);
  requests();
  click(widget_labelled(w, "Save && Connect"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::setcfg_start);
  EXPECT_NE(widget_labelled(w, "Saving…"), nullptr);
  widget_labelled(w, "Save")->do_callback();  // a second save while one is in flight sends nothing
  EXPECT_TRUE(requests().empty());
  reply(req::setcfg_start, std::string("OK"));
  EXPECT_NE(widget_labelled(w, "Connecting…"), nullptr);
  rig_.advance(2);
  rig_.status(std::string("state=connecting\nerror="));
  EXPECT_NE(widget_labelled(w, "Connecting… 2 s"), nullptr);
  click(widget_labelled(w, "Cancel"));
  sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::abandon_stop);
  EXPECT_FALSE(w->visible());
  EXPECT_FALSE(rig_.g.pending);

  // an error of the save shows in red while the window is shown
  reply(req::getcfg, std::string("secret=s\n"));
  click(widget_labelled(w, "Save && Connect"));
  requests();
  reply(req::setcfg_start, std::unexpected(std::string("bad port")));
  Fl_Widget* line = widget_labelled(w, "bad port");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->labelcolor(), fl_rgb_color(0xFF, 0x6B, 0x6B));
  EXPECT_TRUE(widget_labelled(w, "Save")->active());

  // a connection that comes up ends the wait and hides the window
  click(widget_labelled(w, "Save && Connect"));
  requests();
  reply(req::setcfg_start, std::string("OK"));
  rig_.advance(1);
  rig_.status(std::string("state=connected\nip=10.77.0.2\nerror="));
  EXPECT_TRUE(wait_until([&] { return !w->visible(); }));
  EXPECT_FALSE(rig_.g.pending);
  EXPECT_TRUE(widget_labelled(w, "Save")->active());
}

TEST_F(AppWindowsTest, SettingsRandomAndPortMappingWarning) {
  Fl_Window* w = open_settings();
  ASSERT_NE(w, nullptr);
  requests();
  click(widget_labelled(w, "Random"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::gensecret);
  reply(req::gensecret, std::string("NewSecretValue"));
  EXPECT_STREQ(widget_labelled<Fl_Secret_Input>(w, "Secret")->value(), "NewSecretValue");

  auto* mapping = widget_labelled<Fl_Check_Button>(w, "Open port on router (NAT-PMP/PCP)");
  ASSERT_NE(mapping, nullptr);
  // The warning is modal: Escape is sent to it from beside the loop it runs.
  std::thread escape([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::system("xdotool search --name 'Warning' key Escape >/dev/null 2>&1");
  });
  click(mapping);
  escape.join();
  EXPECT_TRUE(wait_until([&] { return !window_titled(title("Warning")); }));
  EXPECT_FALSE(mapping->value());
}

TEST_F(AppWindowsTest, SettingsHeightFollowsTheWorkArea) {
  run_pumping({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 0, 1280, 700"});
  Fl_Window* w = open_settings();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->h(), 640);
}

TEST_F(AppWindowsTest, InviteShortCodeLifeAndLongCode) {
  open_display();
  windows_->show_invite(rig_.g);
  Fl_Window* w = shown(title("Invite a device"));
  ASSERT_NE(w, nullptr);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::pair_status);
  EXPECT_FALSE(windows_->pair_polling_shown());
  reply(req::pair_status, std::string("waiting 75 R8WTJC5NB3VX"));
  EXPECT_NE(widget_labelled(w, "R8WTJC5NB3VX"), nullptr);
  EXPECT_NE(widget_labelled(w, "Waiting for the other device to type it… 1:15 left. Works once."), nullptr);
  EXPECT_TRUE(widget_labelled(w, "Copy")->active());
  EXPECT_TRUE(windows_->pair_polling_shown());
  click(widget_labelled(w, "Copy"));
  EXPECT_EQ(rig_.shell.copied.back(), "R8WTJC5NB3VX");
  reply(req::pair_status, std::string("joined Ann"));
  EXPECT_NE(widget_labelled(w, "✓ Used by Ann. The code no longer works."), nullptr);
  EXPECT_FALSE(widget_labelled(w, "Copy")->active());
  EXPECT_FALSE(windows_->pair_polling_shown());
  click(widget_labelled(w, "Create short code"));
  EXPECT_NE(widget_labelled(w, "…"), nullptr);
  reply(req::pair_create, std::string("ABCDEFGHJKMN 600"));
  EXPECT_NE(widget_labelled(w, "Connecting to the pairing server…"), nullptr);
  reply(req::pair_status, std::string("expired"));
  EXPECT_NE(widget_labelled(w, "Expired unused. Create a new code if you still need one."), nullptr);
  reply(req::pair_cancel, std::unexpected(std::string("service not running")));
  EXPECT_NE(widget_labelled(w, "Code cancelled: it no longer works."), nullptr);
  EXPECT_NE(widget_labelled(w, "—"), nullptr);

  // long code: locked without a password sends nothing
  requests();
  click(widget_labelled(w, "Lock with a password"));
  click(widget_labelled(w, "Copy long code"));
  EXPECT_TRUE(requests().empty());
  EXPECT_NE(widget_labelled(w, "Type the password first (or untick “Lock with a password”)."), nullptr);
  auto secrets = widgets_of<Fl_Secret_Input>(w);
  ASSERT_EQ(secrets.size(), 1u);
  click(secrets[0]);
  type("pw");
  click(widget_labelled(w, "Copy long code"));
  sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].arg, "lock cHc=");
  reply(req::invite, std::string("zel2:locked"));
  EXPECT_EQ(rig_.shell.copied.back(), "zel2:locked");
  EXPECT_NE(widget_labelled(w, "✓ Locked code copied. Send it, and tell the password another way. Without the password "
                               "it is useless."),
            nullptr);

  // shown, then reopened: masked again with a "Show" label, the text kept
  click(widget_labelled(w, "Show"));
  EXPECT_FALSE(secrets[0]->visible());
  click(widget_labelled(w, "Close"));
  EXPECT_FALSE(w->visible());
  windows_->show_invite(rig_.g);
  EXPECT_TRUE(secrets[0]->visible());
  EXPECT_STREQ(secrets[0]->value(), "pw");
  EXPECT_NE(widget_labelled(w, "Show"), nullptr);
  EXPECT_EQ(window_titled(title("Invite a device")), w);  // built once
}

TEST_F(AppWindowsTest, JoinChecksTheCodeAndSends) {
  open_display();
  windows_->show_join(rig_.g);
  Fl_Window* w = shown(title("Join a network"));
  ASSERT_NE(w, nullptr);
  auto* save = widget_labelled(w, "Save only");
  auto* connect = widget_labelled(w, "Save && Connect");
  EXPECT_FALSE(save->active());
  auto* editor = widgets_of<Fl_Text_Display>(w).at(0);
  click(editor);
  type("r8wt jc5n b3vx");
  EXPECT_NE(widget_labelled(w, "✓ Short code: the invite is fetched from the pairing server (a few seconds; the other "
                               "device must still be on)"),
            nullptr);
  EXPECT_TRUE(save->active());
  EXPECT_FALSE(widget_labelled(w, "Invite password")->visible());
  requests();
  click(save);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::join_save);
  EXPECT_EQ(sent[0].arg, "save r8wtjc5nb3vx");
  EXPECT_NE(widget_labelled(w, "Fetching the invite from the pairing server…"), nullptr);
  reply(req::join_save, std::string("OK"));
  EXPECT_FALSE(w->visible());
  EXPECT_EQ(rig_.shell.boxes.back(), "info: Saved. Connect from the tray menu when you are ready.");

  windows_->show_join(rig_.g);
  EXPECT_TRUE(w->visible());
  click(editor);
  type("zel2:abc");
  EXPECT_NE(widget_labelled(w, "Locked long invite code: enter its password below"), nullptr);
  EXPECT_TRUE(widget_labelled(w, "Invite password")->visible());
  EXPECT_FALSE(connect->active());
  click(widgets_of<Fl_Secret_Input>(w).at(0));
  type("p");
  EXPECT_TRUE(connect->active());
  click(connect);
  sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::join_connect);
  EXPECT_EQ(sent[0].arg, "connect zel2:abc cA==");
  click(connect);  // a second press is refused while the first is pending
  EXPECT_TRUE(requests().empty());
  click(widget_labelled(w, "Cancel"));
  EXPECT_EQ(requests().at(0).code, req::abandon_stop);

  windows_->show_join(rig_.g);
  click(editor);
  type("hello");
  EXPECT_NE(widget_labelled(w, "Not an invite code yet. A long code starts with zel1: or zel2:, a short one looks like "
                               "R8WT-JC5N-B3VX"),
            nullptr);
  EXPECT_FALSE(save->active());
}

// Editing the code while the password is shown passes through an empty code, which hides the
// password row; the typed password, the plain input and the "Hide" label come back with it.
TEST_F(AppWindowsTest, JoinKeepsAShownPasswordWhileTheCodeIsReplaced) {
  open_display();
  windows_->show_join(rig_.g);
  Fl_Window* w = shown(title("Join a network"));
  ASSERT_NE(w, nullptr);
  auto* editor = widgets_of<Fl_Text_Display>(w).at(0);
  click(editor);
  type("zel2:abc");
  auto* secret = widgets_of<Fl_Secret_Input>(w).at(0);
  click(secret);
  type("pw1");
  click(widget_labelled(w, "Show"));
  Fl_Input* plain = nullptr;
  for (Fl_Input* in : widgets_of<Fl_Input>(w))
    if (in != secret && in->visible()) plain = in;
  ASSERT_NE(plain, nullptr);
  click(plain);
  type("2");
  click(editor);
  run_pumping({"xdotool", "key", "ctrl+a", "BackSpace"});
  EXPECT_FALSE(widget_labelled(w, "Invite password")->visible());
  type("zel2:xyz");
  EXPECT_TRUE(plain->visible());
  EXPECT_FALSE(secret->visible());
  EXPECT_STREQ(plain->value(), "pw12");
  ASSERT_NE(widget_labelled(w, "Hide"), nullptr);
  click(widget_labelled(w, "Hide"));
  EXPECT_TRUE(secret->visible());
  EXPECT_STREQ(secret->value(), "pw12");
  requests();
  click(widget_labelled(w, "Save && Connect"));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].arg, "connect zel2:xyz cHcxMg==");
}

// A 600 pixel screen with a 32 pixel panel on top: every window stands inside what is left.
TEST_F(AppWindowsTest, WindowsStandInsideTheWorkArea) {
  run_pumping({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 32, 1280, 568"});
  run_pumping({"xdotool", "mousemove", "640", "900"});  // the toolkit would centre on the pointer
  open_display();
  const std::pair<const char*, std::function<void()>> opens[] = {
      {"Invite a device", [&] { windows_->show_invite(rig_.g); }},
      {"Join a network", [&] { windows_->show_join(rig_.g); }},
      {"Logs", [&] { windows_->show_logs(rig_.g); }},
      {"Settings", [&] { reply(req::getcfg, std::string("secret=s\n")); }},
  };
  for (const auto& [name, open] : opens) {
    open();
    Fl_Window* w = shown(title(name));
    ASSERT_NE(w, nullptr) << name;
    run_pumping({"true"});
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(fl_display, fl_xid(w), RootWindow(fl_display, fl_screen), 0, 0, &x, &y, &child);
    EXPECT_GE(y, 32) << name;
    EXPECT_LE(y + w->h(), 600) << name << " " << y << "+" << w->h();
  }
}

// What a box showed of itself, seen from the turn it runs while open.
struct BoxSeen {
  int x = 0, y = 0, w = 0, h = 0;
  bool bar = false;  // the text view's vertical scroll bar
  int turns = 0;
};

BoxSeen show_box(const std::string& text) {
  BoxSeen seen;
  set_message_box_turn([&] {
    Fl_Window* box = Fl::modal();
    if (!box || ++seen.turns < 8) return;  // drawn by then
    Window child;
    XTranslateCoordinates(fl_display, fl_xid(box), RootWindow(fl_display, fl_screen), 0, 0, &seen.x, &seen.y, &child);
    seen.w = box->w();
    seen.h = box->h();
    for (auto* view : widgets_of<Fl_Text_Display>(box)) {
      for (auto* bar : widgets_of<Fl_Scrollbar>(view))
        if (bar->type() == FL_VERTICAL && bar->visible()) seen.bar = true;
    }
    box->hide();
  });
  (void)message_box(text, MessageKind::Info, "OK", false);
  set_message_box_turn({});
  return seen;
}

TEST_F(AppWindowsTest, BoxesStandOverTheirWindowAndScrollOnlyWhenTheTextIsTall) {
  run_pumping({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 32, 1280, 568"});
  run_pumping({"xdotool", "mousemove", "1200", "590"});  // the toolkit would put a window at the pointer
  Fl_Window* w = open_settings();
  ASSERT_NE(w, nullptr);
  w->position(30, 40);
  run_pumping({"xdotool", "mousemove", "--window", std::to_string(fl_xid(w)), "20", "20"});
  Window child;
  int wx = 0, wy = 0;
  XTranslateCoordinates(fl_display, fl_xid(w), RootWindow(fl_display, fl_screen), 0, 0, &wx, &wy, &child);
  const BoxSeen over = show_box("Saved. The device name was saved as “Bob”.");
  EXPECT_GE(over.turns, 8) << "the tray's turns run while the box is open";
  EXPECT_NEAR(over.x + over.w / 2, wx + w->w() / 2, 1) << over.x;
  EXPECT_NEAR(over.y + over.h / 2, wy + w->h() / 2, 1) << over.y;
  EXPECT_FALSE(over.bar) << "one line needs no scroll bar";

  w->hide();
  run_pumping({"true"});
  const BoxSeen alone = show_box("Could not connect: no answer from the MQTT server");
  EXPECT_EQ(alone.x, (1280 - alone.w) / 2);
  EXPECT_EQ(alone.y, 32 + (568 - alone.h) / 2);
  EXPECT_FALSE(alone.bar);
  std::string four;
  for (int i = 0; i < 4; ++i) four += strf("line {}\n", i);
  EXPECT_FALSE(show_box(four).bar) << "four lines fit";

  std::string tall;
  for (int i = 0; i < 60; ++i) tall += strf("line {}\n", i);
  const BoxSeen scrolls = show_box(tall);
  EXPECT_TRUE(scrolls.bar) << "sixty lines scroll";
  EXPECT_EQ(scrolls.h, 568 - 160 + 76) << "the view grows no further than the cap";
}

TEST_F(AppWindowsTest, JoinRefusesAPasswordWithALineBreak) {
  open_display();
  windows_->show_join(rig_.g);
  Fl_Window* w = shown(title("Join a network"));
  ASSERT_NE(w, nullptr);
  click(widgets_of<Fl_Text_Display>(w).at(0));
  type("zel2:abc");
  auto* secret = widgets_of<Fl_Secret_Input>(w).at(0);
  secret->value("pw\nmore");  // as a paste leaves it
  secret->do_callback();
  requests();
  click(widget_labelled(w, "Save && Connect"));
  EXPECT_TRUE(requests().empty());
  Fl_Widget* line = widget_labelled(w, "“Invite password” cannot contain a line break");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->labelcolor(), fl_rgb_color(0xFF, 0x6B, 0x6B));
  EXPECT_FALSE(rig_.g.pending);
}

TEST_F(AppWindowsTest, LogsPollKeepScrollCopyAndOpen) {
  open_display();
  EXPECT_FALSE(windows_->logs_shown());
  windows_->show_logs(rig_.g);
  Fl_Window* w = shown(title("Logs"));
  ASSERT_NE(w, nullptr);
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::logs);
  EXPECT_EQ(sent[0].arg, "500");
  EXPECT_TRUE(windows_->logs_shown());
  std::string text;
  for (int i = 0; i < 200; ++i) text += strf("line {}\n", i);
  reply(req::logs, text);
  auto* display = widgets_of<Fl_Text_Display>(w).at(0);
  EXPECT_GT(TopLine::of(display), 150);
  display->scroll(3, 0);
  reply(req::logs, text);  // equal: the user's place stays
  EXPECT_EQ(TopLine::of(display), 3);
  reply(req::logs, text + "line new\n");
  EXPECT_GT(TopLine::of(display), 150);
  click(widget_labelled(w, "Copy all"));
  EXPECT_EQ(rig_.shell.copied.back(), text + "line new\n");
  rig_.shell.datadir_reply = std::string("/tmp");
  click(widget_labelled(w, "Open data folder"));
  EXPECT_EQ(rig_.shell.opened, std::vector<std::string>{"/tmp"});
  rig_.shell.datadir_reply = std::string("relative/x");
  click(widget_labelled(w, "Open data folder"));
  EXPECT_EQ(rig_.shell.opened.size(), 1u);
  click(widget_labelled(w, "Close"));
  EXPECT_FALSE(windows_->logs_shown());
}

TEST_F(AppWindowsTest, AboutTextsAndProjectPage) {
  open_display();
  windows_->show_about(rig_.g);
  Fl_Window* w = shown(strf("About {}", app_name()));
  ASSERT_NE(w, nullptr);
  EXPECT_NE(widget_labelled(w, std::string(app_name())), nullptr);
  EXPECT_NE(widget_labelled(w, strf("Version {}", app_version())), nullptr);
  EXPECT_NE(widget_labelled(w, std::string(identity_get("app.github"))), nullptr);
  click(widget_labelled(w, "Open on GitHub"));
  EXPECT_EQ(rig_.shell.opened, std::vector<std::string>{std::string(identity_get("app.github"))});
  click(widget_labelled(w, "Close"));
  EXPECT_FALSE(w->visible());
  windows_->show_about(rig_.g);
  EXPECT_EQ(window_titled(strf("About {}", app_name())), w);
}

}  // namespace
}  // namespace tovmira
