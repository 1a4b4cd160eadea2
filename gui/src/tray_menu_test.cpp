#include "tray_menu.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/system_words.hpp"
#include "foundations/settings.hpp"
#include "foundations/text.hpp"
#include "settings_form.hpp"
#include "tray_test_support.hpp"

namespace tovmira {
namespace {

using testing::TrayRig;

TrayResult err(std::string t) { return std::unexpected(std::move(t)); }

std::string codes(const std::vector<TrayRequest>& rs) {
  std::string s;
  for (const auto& r : rs) s += std::to_string(r.code) + ":" + std::string(r.word) + (r.arg.empty() ? "" : " " + r.arg) + ";";
  return s;
}

TEST(TrayMenu, InitialItemsInOrder) {
  TrayMenu t = build_tray_menu(true);
  EXPECT_EQ(t.model.describe(),
            "0\tStarting…\t0\t-\n"
            "0\tConnect\t1\t-\n"
            "0\tDevices>\t1\t-\n"
            "1\tNo devices yet\t0\t-\n"
            "0\tVoice chat (Mumble)>\t1\t-\n"
            "1\tNo voice server on the network\t0\t-\n" +
                std::string(testing::MENU_BELOW_VOICE));
}

// A connect from the menu, answered, and followed to its end by status replies.
struct ConnectCase {
  const char* name;
  PendingActionKind kind;
  double after;               // seconds between the action's reply and the judged status
  std::string status;         // status text of that reply
  bool done;                  // the action ended
  std::string box;            // error box shown, or empty
  bool stop_sent;
};

class FollowUp : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(FollowUp, Judges) {
  const ConnectCase& c = GetParam();
  TrayRig rig;
  const bool disconnect = c.kind == PendingActionKind::Disconnect;
  rig.status(std::string(disconnect ? "state=connected\nip=10.1.0.2" : "state=stopped"));
  handle_menu_event(rig.g, rig.g.menu.connect_item);
  auto sent = rig.take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, disconnect ? req::stop : req::start);
  sync_connect_item(rig.g);
  EXPECT_EQ(rig.g.menu.model.at(rig.g.menu.connect_item).text, disconnect ? "Disconnecting…" : "Connecting…");
  EXPECT_FALSE(rig.g.menu.model.at(rig.g.menu.connect_item).enabled);
  handle_reply(rig.g, TrayReply{sent[0].code, std::string("OK"), std::nullopt, sent[0].id});
  ASSERT_TRUE(rig.g.pending && rig.g.pending->started_at);
  rig.advance(c.after);
  rig.status(c.status);
  EXPECT_EQ(!rig.g.pending.has_value(), c.done) << c.name;
  EXPECT_EQ(rig.shell.boxes.empty() ? std::string() : rig.shell.boxes.back(), c.box) << c.name;
  const auto after = rig.take_requests();
  EXPECT_EQ(!after.empty() && after[0].code == req::abandon_stop, c.stop_sent) << c.name;
  if (c.done) {
    EXPECT_TRUE(rig.g.menu.model.at(rig.g.menu.connect_item).enabled) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FollowUp,
    ::testing::Values(
        ConnectCase{"connected", PendingActionKind::Connect, 1, "state=connected\nip=10.1.0.2", true, "", false},
        ConnectCase{"30.0 s still waits", PendingActionKind::Connect, 30.0, "state=connecting", false, "", false},
        ConnectCase{"30.4 s fails", PendingActionKind::Connect, 30.4, "state=connecting", true,
                    "error: Could not connect: No connection after 30 s: no answer from the MQTT server", true},
        ConnectCase{"30.4 s with an error", PendingActionKind::Connect, 30.4, "state=connecting\nerror=timeout", true,
                    "error: Could not connect: No connection after 30 s: timeout", true},
        ConnectCase{"broker refusal", PendingActionKind::Connect, 2,
                    "state=connecting\nerror=MQTT broker: not authorised", true,
                    "error: Could not connect: MQTT broker: not authorised", true},
        ConnectCase{"stopped with an error", PendingActionKind::Connect, 2, "state=stopped\nerror=no adapter", true,
                    "error: Could not connect: no adapter", false},
        ConnectCase{"stopped without an error waits", PendingActionKind::Connect, 2, "state=stopped", false, "", false},
        ConnectCase{"disconnected", PendingActionKind::Disconnect, 1, "state=stopped", true, "", false},
        ConnectCase{"19.9 s still disconnecting", PendingActionKind::Disconnect, 19.9, "state=connected", false, "", false},
        ConnectCase{"20.5 s fails", PendingActionKind::Disconnect, 20.5, "state=connected", true,
                    "error: Disconnect: the service is still disconnecting in the background", false}),
    [](const auto& info) {
      std::string n;
      for (char ch : std::string(info.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(TrayMenu, StatusPolledBeforeTheReplyIsNeverJudged) {
  TrayRig rig;
  rig.status(std::string("state=stopped"));
  handle_menu_event(rig.g, rig.g.menu.connect_item);
  auto sent = rig.take_requests();
  // A poll queued before the action's reply arrives...
  const auto poll_time = rig.t;
  rig.advance(1);
  handle_reply(rig.g, TrayReply{req::start, std::string("OK"), std::nullopt, sent[0].id});
  // The action's reply asks for a poll at once: the last poll moves 10 s back.
  EXPECT_EQ(rig.g.last_status_poll, rig.t - std::chrono::seconds(10));
  rig.advance(31);
  // ...answers late: it was queued before started_at, so it neither ends nor times out the action.
  rig.g.last_status_poll = poll_time;
  handle_reply(rig.g, TrayReply{req::status, std::string("state=connecting"), std::string(), 0});
  ASSERT_TRUE(rig.g.pending);
  EXPECT_TRUE(rig.g.pending->started_at);
  EXPECT_TRUE(rig.shell.boxes.empty());
}

TEST(TrayMenu, StartServiceWhenTheDaemonDoesNotAnswer) {
  TrayRig rig;
  rig.status(err("service not running"));
  EXPECT_EQ(rig.g.menu.model.at(rig.g.menu.connect_item).text, "Start service");
  handle_menu_event(rig.g, rig.g.menu.connect_item);
  auto sent = rig.take_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, req::start_service);
  handle_menu_event(rig.g, rig.g.menu.connect_item);  // a second click does nothing
  EXPECT_TRUE(rig.take_requests().empty());
  handle_reply(rig.g, TrayReply{req::start_service, std::string("OK"), std::nullopt, sent[0].id});
  rig.advance(3);
  rig.status(err("service not running"));
  EXPECT_TRUE(rig.g.pending);
  rig.advance(1);
  rig.status(std::string("state=stopped"));
  EXPECT_FALSE(rig.g.pending);
  EXPECT_EQ(rig.g.menu.model.at(rig.g.menu.connect_item).text, "Connect");
}

// The service runs but this user may not read its token: nothing offers to start it again.
TEST(TrayMenu, AnUnreadableTokenNeverStartsTheService) {
  TrayRig rig;
  rig.status(err(token_unreadable_text()));
  EXPECT_FALSE(rig.g.menu.model.at(rig.g.menu.connect_item).enabled);
  handle_menu_event(rig.g, rig.g.menu.connect_item);
  EXPECT_TRUE(rig.take_requests().empty());
  EXPECT_FALSE(rig.g.pending);
  rig.status(err("service not running"));
  EXPECT_TRUE(rig.g.menu.model.at(rig.g.menu.connect_item).enabled);
  EXPECT_EQ(rig.g.menu.model.at(rig.g.menu.connect_item).text, "Start service");
}

TEST(TrayMenu, LateReplyOfACancelledActionChangesNothing) {
  TrayRig rig;
  rig.status(std::string("state=stopped"));
  ASSERT_TRUE(start_pending_action(rig.g, PendingActionOrigin::Settings, PendingActionKind::Save, req::setcfg,
                                   "setcfg", "YQ=="));
  auto first = rig.take_requests();
  close_dialog(rig.g, PendingActionOrigin::Settings);  // a plain Save sends no stop
  EXPECT_TRUE(rig.take_requests().empty());
  EXPECT_FALSE(rig.g.pending);
  // The next action starts; the first save's failure arrives late and must not end it.
  ASSERT_TRUE(start_pending_action(rig.g, PendingActionOrigin::Settings, PendingActionKind::Connect,
                                   req::setcfg_start, "setcfg", "YQ=="));
  auto second = rig.take_requests();
  handle_reply(rig.g, TrayReply{req::setcfg, err("disk full"), std::nullopt, first[0].id});
  EXPECT_TRUE(rig.g.pending);
  EXPECT_TRUE(rig.shell.boxes.empty());
  EXPECT_EQ(rig.windows->settings.status, "");
  handle_reply(rig.g, TrayReply{req::setcfg_start, std::string("OK"), std::nullopt, second[0].id});
  ASSERT_TRUE(rig.g.pending && rig.g.pending->started_at);
  EXPECT_EQ(rig.windows->settings.status, "Connecting…");
}

TEST(TrayMenu, CancellingAWaitingConnectSendsStop) {
  TrayRig rig;
  rig.status(std::string("state=stopped"));
  start_pending_action(rig.g, PendingActionOrigin::Settings, PendingActionKind::Connect, req::setcfg_start, "setcfg");
  auto sent = rig.take_requests();
  handle_reply(rig.g, TrayReply{req::setcfg_start, std::string("OK"), std::nullopt, sent[0].id});
  close_dialog(rig.g, PendingActionOrigin::Settings);
  EXPECT_EQ(codes(rig.take_requests()), "13:stop;");
  EXPECT_FALSE(rig.g.pending);
  EXPECT_TRUE(rig.shell.boxes.empty());
}

TEST(TrayMenu, FailureShowsInTheWindowOrInABox) {
  for (bool shown : {true, false}) {
    TrayRig rig;
    rig.windows->settings.is_shown = shown;
    start_pending_action(rig.g, PendingActionOrigin::Settings, PendingActionKind::Save, req::setcfg, "setcfg");
    auto sent = rig.take_requests();
    handle_reply(rig.g, TrayReply{req::setcfg, err("bad config"), std::nullopt, sent[0].id});
    EXPECT_FALSE(rig.g.pending);
    if (shown) {
      EXPECT_EQ(rig.windows->settings.status, "bad config");
      EXPECT_TRUE(rig.windows->settings.status_error);
      EXPECT_TRUE(rig.shell.boxes.empty());
    } else {
      EXPECT_EQ(rig.shell.boxes, std::vector<std::string>{"error: Could not save the settings: bad config"});
    }
  }
}

TEST(TrayMenu, SaveShowsTheNoteOnce) {
  TrayRig rig;
  rig.windows->save_note = "Restart the game.";
  // The box comes after the window went, never over a form that still reads "Connecting…".
  std::vector<std::string> behind;
  rig.shell.on_box = [&] {
    const auto& w = rig.windows->settings;
    behind.push_back(strf("shown={} status={} enables={}", w.is_shown, w.status, w.enables));
  };
  start_pending_action(rig.g, PendingActionOrigin::Settings, PendingActionKind::Save, req::setcfg, "setcfg");
  rig.windows->settings.status = "Connecting… 0 s";
  auto sent = rig.take_requests();
  handle_reply(rig.g, TrayReply{req::setcfg, std::string("OK"), std::nullopt, sent[0].id});
  EXPECT_EQ(rig.shell.boxes, std::vector<std::string>{"info: Saved. Restart the game."});
  EXPECT_EQ(behind, std::vector<std::string>{"shown=false status= enables=1"});
  EXPECT_EQ(rig.windows->settings.hides, 1);
  EXPECT_FALSE(rig.windows->save_note);
}

// A refusal of missing settings names what to do in the tray, in a box or in the window; the
// core's command lines never reach a player of the tray.
TEST(TrayMenu, MissingSettingsAreToldInTheTraysTerms) {
  const std::string secret = missing_settings_text({"secret"});
  const std::string both = missing_settings_text({"secret", "topic", "mqtt"});
  const std::string two = missing_settings_text({"topic", "mqtt"});
  const std::string tail = " and press Save; or use Join a network… with an invite code";
  const struct {
    std::string core, tray;
  } cases[] = {
      {secret, "missing setting secret: open Settings… from the tray menu, press Random beside \"Secret\" (or "
               "paste your network's secret)" + tail},
      {both, "missing settings secret, topic, mqtt: open Settings… from the tray menu, press Random beside "
             "\"Secret\" (or paste your network's secret), fill in \"Topic (room)\" and \"MQTT host:port\"" + tail},
      {two, "missing settings topic, mqtt: open Settings… from the tray menu, fill in \"Topic (room)\" and "
            "\"MQTT host:port\"" + tail},
      {"MQTT broker: refused", "MQTT broker: refused"},
      {"missing setting nosuchkey: x", "missing setting nosuchkey: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missing_settings_in_tray_words(c.core), c.tray);
    // A first Connect from the menu on a fresh install.
    TrayRig rig;
    rig.status(std::string("state=stopped"));
    handle_menu_event(rig.g, rig.g.menu.connect_item);
    auto sent = rig.take_requests();
    handle_reply(rig.g, TrayReply{req::start, err(c.core), std::nullopt, sent[0].id});
    EXPECT_EQ(rig.shell.boxes, std::vector<std::string>{"error: Could not connect: " + c.tray});
    // Save && Connect from the Settings window shows it in the window's status line.
    TrayRig in_window;
    start_pending_action(in_window.g, PendingActionOrigin::Settings, PendingActionKind::Connect, req::setcfg_start,
                         "setcfg");
    sent = in_window.take_requests();
    handle_reply(in_window.g, TrayReply{req::setcfg_start, err(c.core), std::nullopt, sent[0].id});
    EXPECT_EQ(in_window.windows->settings.status, c.tray);
  }
  EXPECT_EQ(missing_settings_in_tray_words(secret).find('`'), std::string::npos);
}

// While a box is open the loop's turns go on: polls leave and replies change the status line,
// but a menu pick made meanwhile is dropped, not run when the box closes.
TEST(TrayMenu, TurnsWhileABoxIsOpenPollAndDropThePicks) {
  TrayRig rig;
  auto replies = make_channel<TrayReply>();
  rig.status(std::string("state=stopped"));
  rig.advance(3);
  rig.g.status_in_flight = false;
  tray_loop_turn(rig.g, {rig.g.menu.connect_item, rig.g.menu.about_item}, replies, true);
  EXPECT_EQ(codes(rig.take_requests()), "0:status;") << "the poll goes on, Connect does not";
  EXPECT_TRUE(rig.windows->shown.empty());
  (void)replies->send(TrayReply{req::status, std::string("state=connected\nip=10.1.0.2"), std::string(), 0});
  tray_loop_turn(rig.g, {}, replies, true);
  EXPECT_EQ(rig.g.status_text, "● Connected — 10.1.0.2");
  // The box closed: nothing of what was picked meanwhile runs; a new pick does.
  tray_loop_turn(rig.g, {}, replies, false);
  EXPECT_EQ(codes(rig.take_requests()), "");
  EXPECT_FALSE(rig.g.pending);
  tray_loop_turn(rig.g, {rig.g.menu.about_item}, replies, false);
  EXPECT_EQ(rig.windows->shown, std::vector<std::string>{"about"});
}

// The note of a refused save, or of one that failed, must not come back with a later action.
TEST(TrayMenu, ASaveNoteIsNeverShownByAnotherAction) {
  for (bool save_failed : {false, true}) {
    TrayRig rig;
    rig.status(std::string("state=stopped"));
    rig.windows->save_note = "The device name was saved as “Bob”.";
    if (save_failed) {
      start_pending_action(rig.g, PendingActionOrigin::Settings, PendingActionKind::Save, req::setcfg, "setcfg");
      auto sent = rig.take_requests();
      handle_reply(rig.g, TrayReply{req::setcfg, err("bad config"), std::nullopt, sent[0].id});
      rig.shell.boxes.clear();
    }
    handle_menu_event(rig.g, rig.g.menu.connect_item);
    auto sent = rig.take_requests();
    handle_reply(rig.g, TrayReply{req::start, std::string("OK"), std::nullopt, sent[0].id});
    rig.advance(1);
    rig.status(std::string("state=connected\nip=10.1.0.2"));
    EXPECT_FALSE(rig.g.pending) << save_failed;
    EXPECT_TRUE(rig.shell.boxes.empty()) << save_failed << " " << rig.shell.boxes.front();
    EXPECT_FALSE(rig.windows->save_note) << save_failed;
  }
}

TEST(TrayMenu, JoinSaveOnlyTellsHowToConnect) {
  TrayRig rig;
  start_pending_action(rig.g, PendingActionOrigin::Join, PendingActionKind::Save, req::join_save, "join", "save x");
  auto sent = rig.take_requests();
  handle_reply(rig.g, TrayReply{req::join_save, std::string("OK"), std::nullopt, sent[0].id});
  EXPECT_EQ(rig.shell.boxes, std::vector<std::string>{"info: Saved. Connect from the tray menu when you are ready."});
}

TEST(TrayMenu, StartAtBootDoubleClick) {
  TrayRig rig;
  MenuModel& m = rig.g.menu.model;
  const MenuId item = rig.g.menu.autostart_item;
  m.set_ticked(item, true);  // the popup flips the tick before the event
  handle_menu_event(rig.g, item);
  m.set_ticked(item, false);
  handle_menu_event(rig.g, item);
  auto sent = rig.take_requests();
  EXPECT_EQ(codes(sent), "10:autoconnect 1;10:autoconnect 0;");
  EXPECT_EQ(rig.shell.autostart_calls, (std::vector<bool>{true, false}));
  // A status reply while both are in flight leaves the tick alone.
  rig.status(std::string("autoconnect=1\nstate=stopped"));
  EXPECT_FALSE(m.at(item).ticked);
  // The first fails: the second is still out, so tick and entry stay as the user left them.
  handle_reply(rig.g, TrayReply{req::autoconnect, err("denied"), std::nullopt, sent[0].id});
  EXPECT_FALSE(m.at(item).ticked);
  EXPECT_TRUE(rig.g.autostart_change_in_flight);
  EXPECT_EQ(rig.shell.autostart_calls.size(), 2u);
  EXPECT_EQ(rig.shell.boxes, std::vector<std::string>{"error: Start at boot failed: denied"});
  handle_reply(rig.g, TrayReply{req::autoconnect, std::string("OK"), std::nullopt, sent[1].id});
  EXPECT_FALSE(rig.g.autostart_change_in_flight);
  rig.status(std::string("autoconnect=0\nstate=stopped"));
  EXPECT_FALSE(m.at(item).ticked);
}

TEST(TrayMenu, StartAtBootFailureRestores) {
  TrayRig rig;
  MenuModel& m = rig.g.menu.model;
  m.set_ticked(rig.g.menu.autostart_item, true);
  handle_menu_event(rig.g, rig.g.menu.autostart_item);
  auto sent = rig.take_requests();
  handle_reply(rig.g, TrayReply{req::autoconnect, err("no polkit"), std::nullopt, sent[0].id});
  EXPECT_FALSE(m.at(rig.g.menu.autostart_item).ticked);
  EXPECT_EQ(rig.shell.autostart_calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.shell.boxes, std::vector<std::string>{"error: Start at boot failed: no polkit"});
}

TEST(TrayMenu, ExitEndsAtOnceAndLeavesTheStopToTheEnd) {
  TrayRig rig;
  start_pending_action(rig.g, PendingActionOrigin::Menu, PendingActionKind::Connect, req::start, "start");
  rig.take_requests();
  handle_menu_event(rig.g, rig.g.menu.exit_item);
  EXPECT_EQ(codes(rig.take_requests()), "");  // nothing waits behind the busy action queue
  EXPECT_EQ(rig.g.status_text, "Disconnecting…");
  EXPECT_TRUE(rig.g.quit_requested);
  EXPECT_TRUE(rig.g.stop_on_quit);
}

TEST(TrayMenu, OpenDataFolderOpensOnlyAnExistingAbsoluteFolder) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string file = dir + "/tovmira-datadir-file-test";
  std::ofstream(file) << "x";
  struct Case {
    TrayResult reply;
    bool opened;
  } cases[] = {
      {std::string(dir), true},
      {std::string("-x"), false},
      {std::string("https://example.invalid/"), false},
      {std::string("file:///tmp"), false},
      {std::string(file), false},
      {std::string("relative/dir"), false},
      {std::string(dir + "\n--help"), false},
      {std::string("/no/such/folder"), false},
      {err("service not running"), false},
  };
  for (const auto& c : cases) {
    TrayRig rig;
    rig.shell.datadir_reply = c.reply;
    handle_menu_event(rig.g, rig.g.menu.open_data_item);
    EXPECT_EQ(rig.shell.opened.size(), c.opened ? 1u : 0u) << (c.reply ? *c.reply : c.reply.error());
    if (c.opened) {
      EXPECT_EQ(rig.shell.opened[0], dir);
    }
  }
  std::filesystem::remove(file);
}

TEST(TrayMenu, CopyIp) {
  TrayRig rig;
  rig.status(std::string("state=connected\nip=10.9.0.4"));
  handle_menu_event(rig.g, rig.g.menu.copy_ip_item);
  EXPECT_EQ(rig.shell.copied, std::vector<std::string>{"10.9.0.4"});
  EXPECT_EQ(rig.g.status_text, "Copied 10.9.0.4");
  rig.shell.copy_ok = false;
  handle_menu_event(rig.g, rig.g.menu.copy_ip_item);
  EXPECT_EQ(rig.g.status_text, "Could not copy 10.9.0.4");
}

TEST(Voice, UserNames) {
  struct Case {
    const char* name;
    const char* user;
  } cases[] = {{"", "player"},         {"***", "player"},
               {" Ana María ", "Ana-Mar%C3%ADa"}, {"-=[Bob]=-", "Bob"},
               {"Zoë_2.0", "Zo%C3%AB_2.0"},     {"x y", "x-y"}};
  for (const auto& c : cases) EXPECT_EQ(mumble_user_name(c.name), c.user) << c.name;
  EXPECT_EQ(mumble_address("Bob", "10.0.0.7", "64738"), "mumble://Bob@10.0.0.7:64738/?version=1.2.0");
}

TEST(Voice, LaunchOutcomes) {
  TrayRig rig;
  rig.status(std::string("state=connected\nip=10.1.0.2\nname=Ana"),
             std::string("Bob\t10.1.0.3\t12\tdirect\t0.1.30\t\t\tlinux/x86_64\t64738"));
  ASSERT_EQ(rig.g.voice_items.size(), 1u);
  const VoiceEntry e = rig.g.voice_items[0];
  handle_menu_event(rig.g, e.item);
  EXPECT_EQ(rig.g.status_text, "Mumble is not installed (Voice chat ▸ Install Mumble…)");
  rig.shell.mumble = "/usr/bin/mumble";
  handle_menu_event(rig.g, e.item);  // found by the fresh lookup at the click
  EXPECT_EQ(rig.shell.mumble_starts,
            std::vector<std::string>{"/usr/bin/mumble mumble://Ana@10.1.0.3:64738/?version=1.2.0"});
  EXPECT_EQ(rig.g.status_text, "Opening the voice chat in Mumble…");
  rig.shell.mumble_error = "No such file or directory";
  handle_menu_event(rig.g, e.item);
  EXPECT_EQ(rig.g.status_text, "Could not start Mumble: No such file or directory");
}

}  // namespace
}  // namespace tovmira
