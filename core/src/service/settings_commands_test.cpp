// The settings and invite commands against a data folder of the test's own, run in process.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "fakes/cli_capture.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/config.hpp"
#include "foundations/encoding.hpp"
#include "foundations/invite.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/process_info.hpp"
#include "service/cli.hpp"
#include "service/control_server.hpp"
#include "service/daemon.hpp"
#include "service/instance_lock.hpp"
#include "service/settings_commands.hpp"
#include "service/settings_words.hpp"

namespace tovmira {
namespace {

using Outcome = testing::CliOutcome;
using testing::run_cli;

std::string b64(std::string_view s) { return base64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, false); }

constexpr const char* PORT_MAPPING_WARNING =
    "warning: port_mapping opens this device's UDP port on the router to the whole internet (NAT-PMP/PCP); enabled on "
    "your own responsibility\n";

TEST(SettingsCommands, ConfigIniAsWritten) {
  testing::TempDataDir dir;
  Outcome r = run_cli({"set", "secret=abc", "stun_pass=pw", "name=Den  PC!"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string text = dir.read("config.ini");
  auto lines = split(text, '\n');
  ASSERT_EQ(lines.size(), 32u);  // header, section, comment, 28 keys, the final empty piece
  EXPECT_EQ(lines[0], "; Tovmira VPN Rera 0.1.30 settings");
  EXPECT_EQ(lines[1], "[network]");
  EXPECT_TRUE(lines[2].starts_with("secret=enc:")) << lines[2];
  EXPECT_TRUE(lines[11].starts_with("stun_pass=enc:"));
  EXPECT_EQ(lines[5], "mqtt_pass=");
  EXPECT_EQ(lines[14], "mtu=1400");
  EXPECT_EQ(lines[17],
            "; device name shown to the others: up to 24 characters, letters, digits, space, - _ . (empty = host name)");
  EXPECT_EQ(lines[18], "name=Den PC");
  EXPECT_EQ(lines[30], "voice_port=64738");
  EXPECT_EQ(text.find("abc"), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  for (std::size_t i = 0, k = 0; i < lines.size() && k < CONFIG_KEYS.size(); ++i)
    if (!lines[i].starts_with(";") && lines[i] != "[network]") {
      EXPECT_TRUE(lines[i].starts_with(std::string(CONFIG_KEYS[k++]) + "="));
    }
}

TEST(SettingsCommands, SetTable) {
  testing::TempDataDir dir;
  struct {
    std::vector<std::string> args;
    std::string err;
    const char* key;
    const char* value;
  } cases[] = {
      {{"set", "mtu=1300"}, "", "mtu", "1300"},
      {{"set", "port_mapping=yes"}, PORT_MAPPING_WARNING, "port_mapping", "yes"},
      {{"set", "port_mapping=off"}, "", "port_mapping", "off"},
      {{"set", "mqtt_user=enc:games"}, "", "mqtt_user", "enc:games"},  // only secrets are ever decoded
      {{"set", "topic=spiel-caf\xc3\xa9/lan_2"}, "", "topic", "spiel-caf\xc3\xa9/lan_2"},  // letters of any script
      {{"set", "pair_topic=own/pair/"}, "", "pair_topic", "own/pair/"},
      {{"set", "stun= padded "}, "", "stun", "padded"},
      {{"set", "name=Den  PC!"}, "name saved as 'Den PC' (up to 24 letters, digits, space, - _ .)\n", "name", "Den PC"},
  };
  for (auto& c : cases) {
    Outcome r = run_cli(c.args);
    EXPECT_EQ(r.code, 0) << c.args[1 % c.args.size()];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(config_get(load_config(), c.key), c.value) << c.key;
  }
}

TEST(SettingsCommands, SetBesideAForegroundRunSaysWhenItApplies) {
  testing::TempDataDir dir;
  ASSERT_EQ(run_cli({"set", "mtu=1300"}).out, "");  // nothing runs here
  {
    auto held = take_instance_lock();  // what `run` holds while its network lives
    ASSERT_TRUE(held && *held);
    Outcome r = run_cli({"set", "mtu=1280"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, strf("saved; the running network (tovmira run, pid {}) uses it after a restart (Ctrl+C, then "
                          "run it again)\n",
                          current_process_id()));
  }
  EXPECT_EQ(run_cli({"set", "mtu=1300"}).out, "");
}

TEST(SettingsCommands, SetRefusesBadValuesAndSavesNothing) {
  testing::TempDataDir dir;
  ASSERT_EQ(run_cli({"set", "secret=kept", "ip=10.77.0.9"}).code, 0);
  const std::string before = dir.read("config.ini");
  const std::string keys = config_keys_text();
  struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"set", "mtu=1300", "port=abc"}, "invalid port 'abc': a UDP port 0..65535 (0 = any) (example port=0)\n"},
      {{"set", "mtu=99999"}, "invalid mtu '99999': a number 576..9000 (example mtu=1400)\n"},
      {{"set", "subnet=10.0.0.0/33"}, "invalid subnet '10.0.0.0/33': the prefix after the '/' must be 8..30 "
          "(example subnet=10.77.0.0/16)\n"},
      {{"set", "ip=banana"}, "invalid ip 'banana': not an IPv4 address (empty = derived from the device) (example "
                             "ip=10.77.0.20)\n"},
      {{"set", "ip=10.78.0.1"}, "invalid ip '10.78.0.1': outside the subnet 10.77.0.0/16 (empty = derived) (example "
                                "ip=10.77.0.20)\n"},
      {{"set", "subnet=192.168.1.0/24"}, "invalid ip '10.77.0.9': outside the subnet 192.168.1.0/24 (empty = "
                                         "derived) (example ip=192.168.1.20)\n"},
      {{"set", "mqtt=broker:99999"}, "invalid mqtt 'broker:99999': the port must be a number 1..65535 (example "
                                     "mqtt=broker.example.net:8883)\n"},
      {{"set", "mqtt_tls=maybe"}, "invalid mqtt_tls 'maybe': use true or false (also yes/no, on/off, 1/0) (example "
                                  "mqtt_tls=true)\n"},
      {{"set", "voice=loud"}, "invalid voice 'loud': use auto or off (example voice=auto)\n"},
      {{"set", "mqtt_user=\xff"}, "invalid mqtt_user: the value is not valid UTF-8 text\n"},
      {{"set", "subnet=8.8.0.0/16"}, "invalid subnet '8.8.0.0/16': not a private range: use one inside 10.0.0.0/8, "
                                     "172.16.0.0/12 or 192.168.0.0/16 (example subnet=10.77.0.0/16)\n"},
      {{"set", "name=a\nb"}, "value of 'name' must not contain line breaks\n"},
      {{"set", "mtu=1300", "foo=1", "bar"},
       "unknown key 'foo' in 'foo=1' (keys: " + keys + ")\n'bar' is not key=value (example: tovmira set mtu=1300)\n"},
      {{"set", "MTU=1200"}, "unknown key 'MTU' in 'MTU=1200' (keys: " + keys + ")\n"},
      {{"set", "mtu =1200"}, "unknown key 'mtu ' in 'mtu =1200' (keys: " + keys + ")\n"},
      // The table's required values, forms and ranges, each with the key, the reason and an example.
      {{"set", "secret="}, "invalid secret '': required: every device of the network needs the same one (`tovmira "
                           "gen-secret` makes one) (example secret=6170358)\n"},
      {{"set", "topic= "}, "invalid topic '': required: the devices of one network meet under it (example "
                           "topic=tovmiravpnmesh)\n"},
      {{"set", "topic=x y"}, "invalid topic 'x y': use letters, digits, - _ . and / (no + or #, no empty level) "
                             "(example topic=tovmiravpnmesh)\n"},
      {{"set", "pair_topic=a+"}, "invalid pair_topic 'a+': use letters, digits, - _ . and / (no + or #, no empty "
                                 "level) (example pair_topic=tovmiravpnmesh/pair)\n"},
      {{"set", "pair_topic=pair/#"}, "invalid pair_topic 'pair/#': use letters, digits, - _ . and / (no + or #, no "
                                     "empty level) (example pair_topic=tovmiravpnmesh/pair)\n"},
      {{"set", "pair_topic=a//b"}, "invalid pair_topic 'a//b': use letters, digits, - _ . and / (no + or #, no empty "
                                   "level) (example pair_topic=tovmiravpnmesh/pair)\n"},
      {{"set", "subnet=10.77.0.1/16"}, "invalid subnet '10.77.0.1/16': host bits set: the network of this address is "
                                       "10.77.0.0/16 (example subnet=10.77.0.0/16)\n"},
      {{"set", "subnet=192.168.7.9/24"}, "invalid subnet '192.168.7.9/24': host bits set: the network of this "
                                         "address is 192.168.7.0/24 (example subnet=192.168.7.0/24)\n"},
      {{"set", "subnet=10.0.0.0/7"}, "invalid subnet '10.0.0.0/7': the prefix after the '/' must be 8..30 (example "
                                     "subnet=10.77.0.0/16)\n"},
      {{"set", "subnet=10.77.0.0"}, "invalid subnet '10.77.0.0': expected a network address and a prefix, a.b.c.d/N "
                                    "(example subnet=10.77.0.0/16)\n"},
      {{"set", "subnet=10.77/16"}, "invalid subnet '10.77/16': not an IPv4 network address before the '/' (example "
                                   "subnet=10.77.0.0/16)\n"},
  };
  for (auto& c : cases) {
    Outcome r = run_cli(c.args);
    EXPECT_EQ(r.code, 2) << c.args[1];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.read("config.ini"), before) << c.args[1];
  }
}

TEST(SettingsCommands, ChangesNeverSaveOverSettingsTheyCannotRead) {
  testing::TempDataDir dir;
  ASSERT_EQ(run_cli({"set", "secret=kept"}).code, 0);
  std::string text = dir.read("config.ini");
  text.replace(text.find("name="), 5, "name=Caf\xe9");  // a Latin-1 byte on the name line
  dir.write("config.ini", text);
  const std::string refusal = "config.ini is not valid UTF-8 (line 19); fix or remove it\n";
  Outcome r = run_cli({"set", "mtu=1300"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "save failed: " + refusal);
  EXPECT_EQ(dir.read("config.ini"), text);
  dir.write("in.txt", "mtu=1300\n");
  r = run_cli({"config-import", path_to_utf8(dir.file("in.txt"))});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "save failed: " + refusal);  // as `set` says it
  EXPECT_EQ(dir.read("config.ini"), text);
}

TEST(SettingsCommands, ASecretThatDoesNotDecryptIsKeptAsStored) {
  std::string other_machine;
  {
    testing::TempDataDir a;
    ASSERT_EQ(run_cli({"set", "secret=from-a", "mqtt_pass=pw-a"}).code, 0);
    other_machine = a.read("config.ini");
  }
#ifdef _WIN32
  GTEST_SKIP() << "every data folder of one Windows machine shares its machine key";
#endif
  testing::TempDataDir b;
  b.write("config.ini", other_machine);
  auto stored_line = [](const std::string& text, std::string_view key) {
    for (auto line : split(text, '\n'))
      if (line.starts_with(std::string(key) + "=")) return std::string(line);
    return std::string();
  };
  Outcome r = run_cli({"set", "mtu=1300", "mqtt_pass=new"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("config: 'secret' does not decrypt on this machine (saved on another?); kept as stored, set it "
                       "again to replace it"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("'mqtt_pass' does not decrypt"), std::string::npos) << r.err;  // replaced, not kept
  const std::string now = b.read("config.ini");
  EXPECT_EQ(stored_line(now, "secret"), stored_line(other_machine, "secret"));
  EXPECT_NE(stored_line(now, "mqtt_pass"), stored_line(other_machine, "mqtt_pass"));
  EXPECT_EQ(config_get(load_config(), "mqtt_pass"), "new");
  EXPECT_EQ(config_get(load_config(), "mtu"), "1300");
  // An export shows that secret as empty; imported back, the empty line keeps it.
  b.write("form.txt", "secret=\nmtu=1280\n");
  r = run_cli({"config-import", path_to_utf8(b.file("form.txt"))});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "imported 2 settings\n");
  EXPECT_EQ(stored_line(b.read("config.ini"), "secret"), stored_line(other_machine, "secret"));
  EXPECT_EQ(config_get(load_config(), "mtu"), "1280");
}

TEST(SettingsWords, SetcfgRefusesAndKeepsWhatItCannotRead) {
  std::string other_machine;
  {
    testing::TempDataDir a;
    ASSERT_EQ(run_cli({"set", "secret=from-a"}).code, 0);
    other_machine = a.read("config.ini");
  }
  testing::TempDataDir dir;
  std::atomic<bool> stop{false};
  DaemonHooks hooks;
  hooks.load_settings = [] { return load_config(); };
  auto state = make_daemon_state(std::move(hooks), stop);
  auto setcfg = [&](std::string_view text) { return handle_control_command(state, "setcfg", b64(text)); };

  EXPECT_EQ(handle_control_command(state, "setcfg", b64("name=\xff\n")), "ERR bad config");
  EXPECT_EQ(setcfg("mtu=99999\n"), "ERR invalid mtu '99999': a number 576..9000 (example mtu=1400)");
  EXPECT_EQ(dir.read("config.ini"), "");
  ASSERT_EQ(setcfg("mtu=1300\n"), "OK");

  std::string broken = dir.read("config.ini");
  broken.replace(broken.find("topic="), 6, "topic=\xe9");
  dir.write("config.ini", broken);
  EXPECT_EQ(setcfg("mtu=1280\n"), "ERR config.ini is not valid UTF-8 (line 9); fix or remove it");
  EXPECT_EQ(dir.read("config.ini"), broken);
  // Read anyway (defaults), and said once however often it is read.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(config_get(load_config(), "mtu"), "1400");
  std::size_t said = 0;
  for (const auto& line : log_history(50))
    said += line.ends_with("config: config.ini is not valid UTF-8 (line 9); fix or remove it; using the defaults");
  EXPECT_EQ(said, 1u);

#ifdef _WIN32
  GTEST_SKIP() << "every data folder of one Windows machine shares its machine key";
#endif
  dir.write("config.ini", other_machine);
  const std::string sealed = other_machine.substr(other_machine.find("secret=enc:"));
  const std::string sealed_line = sealed.substr(0, sealed.find('\n'));
  // The form gets the stored text and, saved back unchanged, keeps it.
  const std::string form = handle_control_command(state, "getcfg", "");
  EXPECT_NE(form.find(sealed_line + "\n"), std::string::npos) << form;
  EXPECT_EQ(setcfg(form), "OK");
  EXPECT_NE(dir.read("config.ini").find(sealed_line + "\n"), std::string::npos);
}

// A value this machine cannot open, as a config.ini moved here from another one holds it: every
// way of changing the settings writes it back byte for byte unless a new value is given.
TEST(SettingsCommands, AValueThisMachineCannotOpenSurvivesEveryChange) {
  const std::string sealed = "secret=enc:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKg==";
  std::atomic<bool> stop{false};
  DaemonHooks hooks;
  hooks.load_settings = [] { return load_config(); };
  auto state = make_daemon_state(std::move(hooks), stop);
  auto import = [](const testing::TempDataDir& dir, const std::string& text) {
    dir.write("in.txt", text);
    Outcome r = run_cli({"config-import", path_to_utf8(dir.file("in.txt"))});
    return r.code == 0 ? std::string() : r.err;
  };
  auto setcfg = [&](const std::string& text) {
    const std::string r = handle_control_command(state, "setcfg", b64(text));
    return r == "OK" ? std::string() : r;
  };
  auto set = [](std::vector<std::string> args) {
    Outcome r = run_cli(args);
    return r.code == 0 ? std::string() : r.err;
  };
  // The user changes only the MTU in the form they were given.
  auto edited = [](std::string form) {
    const auto at = form.find("\nmtu=1400\n");
    return at == std::string::npos ? form : form.replace(at, 10, "\nmtu=1300\n");
  };
  struct Case {
    const char* name;
    std::function<std::string(const testing::TempDataDir&)> change;  // its error, "" when it went through
    bool kept;
    std::string error = "";
  };
  const Case cases[] = {
      {"set", [&](auto&) { return set({"set", "mtu=1300"}); }, true},
      {"tray form through the daemon",
       [&](auto&) { return setcfg(edited(handle_control_command(state, "getcfg", ""))); }, true},
      {"tray form through the core beside it",
       [&](auto& dir) {
         Outcome out = run_cli({"config-export"});
         return out.code != 0 ? out.err : import(dir, edited(out.out));
       },
       true},
      {"config-import of other keys", [&](auto& dir) { return import(dir, "mtu=1300\n"); }, true},
      {"set a new one", [&](auto&) { return set({"set", "secret=new", "mtu=1300"}); }, false},
      {"import a new one", [&](auto& dir) { return import(dir, "secret=new\nmtu=1300\n"); }, false},
      {"tray form with a new one", [&](auto&) { return setcfg("secret=new\nmtu=1300\n"); }, false},
      // Sealed elsewhere too, but not what is stored: nothing to keep, nothing it could be set to.
      {"import another value sealed elsewhere",
       [&](auto& dir) { return import(dir, "secret=enc:KiopKCcmJSQjIiEgHx4dHBsaGRgXFhUUExIREA8ODQwLCgkIBwYFBAMCAQA=\nmtu=1300\n"); },
       true, "cannot decrypt 'secret' (saved on another machine?)\n"},
  };
  for (const auto& c : cases) {
    testing::TempDataDir dir;
    dir.write("config.ini", "[network]\n" + sealed + "\nmtu=1400\n");
    EXPECT_EQ(c.change(dir), c.error) << c.name;
    const std::string now = dir.read("config.ini");
    EXPECT_EQ(now.find(sealed + "\n") != std::string::npos, c.kept) << c.name << "\n" << now;
    EXPECT_EQ(config_get(load_config(), "mtu"), c.error.empty() ? "1300" : "1400") << c.name;
    if (!c.kept) {
      EXPECT_EQ(config_get(load_config(), "secret"), "new") << c.name;
    }
  }
}

TEST(SettingsCommands, ImportReadsOnlyARegularFileUpTo1MiB) {
  testing::TempDataDir dir;
  dir.write("big.txt", "mtu=1300\n" + std::string(1 << 20, '#'));
  dir.write("latin1.txt", "mtu=1300\nname=Caf\xe9\n");
  dir.write("fits.txt", std::string((1 << 20) - 10, ';') + "\nmtu=1300\n");  // exactly 1 MiB
  struct {
    std::string source;
    int code;
    std::string err;
  } cases[] = {
      {path_to_utf8(dir.file("big.txt")), 1, path_to_utf8(dir.file("big.txt")) + ": file too large (over 1 MiB)\n"},
      {path_to_utf8(dir.path()), 1, path_to_utf8(dir.path()) + ": not a regular file\n"},
      {path_to_utf8(dir.file("latin1.txt")), 1,
       path_to_utf8(dir.file("latin1.txt")) + " is not valid UTF-8 (line 2); nothing was imported\n"},
      {path_to_utf8(dir.file("fits.txt")), 0, ""},
  };
  for (auto& c : cases) {
    Outcome r = run_cli({"config-import", c.source});
    EXPECT_EQ(r.code, c.code) << c.source;
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(config_get(load_config(), "mtu"), "1300");
  EXPECT_EQ(config_get(load_config(), "name"), "");
}

TEST(SettingsCommands, ShowHidesSecrets) {
  testing::TempDataDir dir;
  Outcome r = run_cli({"show"});
  ASSERT_EQ(r.code, 0);
  auto lines = split(r.out, '\n');
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "# " + path_to_utf8(dir.file("config.ini")));
  EXPECT_EQ(lines[1], "secret=");
  ASSERT_EQ(run_cli({"set", "secret=hunter2", "mqtt_pass=p4ss", "pair_mqtt_pass=p5ss", "stun_pass=p6ss"}).code, 0);
  r = run_cli({"show"});
  lines = split(r.out, '\n');
  EXPECT_EQ(lines[1], "secret=********");
  EXPECT_EQ(lines[4], "mqtt_pass=********");
  EXPECT_EQ(lines[13], "mtu=1400");
  for (const char* s : {"hunter2", "p4ss", "p5ss", "p6ss"}) EXPECT_EQ(r.out.find(s), std::string::npos) << s;
}

TEST(SettingsCommands, ExportAndImportBetweenFolders) {
  std::string exported;
  {
    testing::TempDataDir a;
    ASSERT_EQ(run_cli({"set", "secret=s1", "mtu=1300", "name=Alpha"}).code, 0);
    Outcome r = run_cli({"config-export"});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out, export_config_text(load_config()));
    exported = r.out;
    EXPECT_NE(exported.find("secret=s1\n"), std::string::npos);
    ASSERT_EQ(run_cli({"config-export", path_to_utf8(a.file("backup.txt"))}).code, 0);
    EXPECT_EQ(a.read("backup.txt"), exported);
    r = run_cli({"config-export", path_to_utf8(a.file("missing/backup.txt"))});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(r.err.empty());
  }
  testing::TempDataDir b;
  b.write("import.txt", exported);
  Outcome r = run_cli({"config-import", path_to_utf8(b.file("import.txt"))});
  ASSERT_EQ(r.code, 0) << r.err;
  Config cfg = load_config();
  EXPECT_EQ(config_get(cfg, "secret"), "s1");
  EXPECT_EQ(config_get(cfg, "name"), "Alpha");
  EXPECT_EQ(config_get(cfg, "mtu"), "1300");
}

TEST(SettingsCommands, ImportOfAConfigIniBackup) {
  std::string other_machine;
  {
    testing::TempDataDir a;
    ASSERT_EQ(run_cli({"set", "secret=from-a"}).code, 0);
    other_machine = a.read("config.ini");
  }
  testing::TempDataDir b;
  ASSERT_EQ(run_cli({"set", "secret=mine", "mtu=1280"}).code, 0);
  b.write("backup.ini", b.read("config.ini"));
  ASSERT_EQ(run_cli({"set", "secret=changed", "mtu=1400"}).code, 0);
  Outcome r = run_cli({"config-import", path_to_utf8(b.file("backup.ini"))});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(config_get(load_config(), "secret"), "mine");  // unwrapped, not sealed a second time
  EXPECT_EQ(config_get(load_config(), "mtu"), "1280");
#ifdef _WIN32
  GTEST_SKIP() << "every data folder of one Windows machine shares its machine key";
#endif
  // A config.ini of another machine does not decrypt here: nothing is imported.
  b.write("other.ini", other_machine);
  r = run_cli({"config-import", path_to_utf8(b.file("other.ini"))});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "cannot decrypt 'secret' (saved on another machine?)\n");
  EXPECT_EQ(config_get(load_config(), "secret"), "mine");
}

TEST(SettingsCommands, ImportTable) {
  Config source;
  source["secret"] = "net-secret";
  source["mtu"] = "1300";
  const std::string open = make_invite_code(source);
  const std::string locked = make_locked_invite_code(source, "pw");
  struct {
    std::string file;
    int code;
    std::string err;
    const char* mtu;
    std::string out = "";
  } cases[] = {
      {"mtu=1300\n", 0, "", "1300", "imported 1 setting\n"},
      {"[x]\na.b.mtu=1250\nname=Box\n", 0, "", "1250", "imported 2 settings\n"},
      // A backup of a device without a secret yet: the empty secret stays as it was.
      {"secret=\nmtu=1300\n", 0, "", "1300", "imported 2 settings\n"},
      {"[x]\na.b.mtu=1250\nfoo=bar\n", 2, "unknown key 'foo' in 'foo=bar' (keys: " + config_keys_text() + ")\n",
       "1400"},
      {"mtu=1300\nsubnet=8.8.0.0/16\n", 2,
       "invalid subnet '8.8.0.0/16': not a private range: use one inside 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16 "
       "(example subnet=10.77.0.0/16)\n",
       "1400"},
      {"mtu=99999\n", 2, "invalid mtu '99999': a number 576..9000 (example mtu=1400)\n", "1400"},
      {open + "\nmtu=9000\n", 0, "", "1300"},  // only the invite counts
      {open + "==\n", 0, "", "1300"},          // padded: still a code
      {"\n  " + locked + "\r\npassword=" + b64("pw") + "\n", 0, "", "1300"},
      {locked + "\npassword=" + b64("nope") + "\n", 1, "wrong password (or the code was changed)\n", "1400"},
      {locked + "\n", 1, "this invite code is locked: enter its password\n", "1400"},
      {"", 1, "nothing to import: no known key=value line and no invite code\n", "1400"},
      {"hello world\n", 1, "nothing to import: no known key=value line and no invite code\n", "1400"},
      {"zel1:" + open.substr(5, open.size() - 7) + "\n", 1, "invite code is incomplete (cut short when copied?)\n", "1400"},
  };
  for (auto& c : cases) {
    testing::TempDataDir dir;
    dir.write("in.txt", c.file);
    Outcome r = run_cli({"config-import", path_to_utf8(dir.file("in.txt"))});
    EXPECT_EQ(r.code, c.code) << c.file;
    EXPECT_EQ(r.err, c.err) << c.file;
    EXPECT_EQ(r.out, c.out) << c.file;
    EXPECT_EQ(config_get(load_config(), "mtu"), c.mtu) << c.file;
  }
  testing::TempDataDir dir;
  Outcome r = run_cli({"config-import", "--start"});  // the file must come first
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--start"), std::string::npos) << r.err;
}

TEST(SettingsCommands, ImportRefusesAsSetDoes) {
  testing::TempDataDir dir;
  ASSERT_EQ(run_cli({"set", "secret=kept", "mtu=1300"}).code, 0);
  const std::string before = dir.read("config.ini");
  for (const char* line : {"secret=", "topic=", "topic=x y", "pair_topic=a+", "subnet=10.77.0.1/16",
                           "subnet=10.0.0.0/7", "mtu=99999", "bogus=1", "ip=10.78.0.1", "mqtt_tls=maybe"}) {
    Outcome set = run_cli({"set", line});
    dir.write("in.txt", strf("name=Box\n{}\n", line));
    Outcome imported = run_cli({"config-import", path_to_utf8(dir.file("in.txt"))});
    EXPECT_EQ(set.code, 2) << line;
    EXPECT_EQ(imported.code, set.code) << line;
    EXPECT_NE(set.err, "") << line;
    EXPECT_EQ(imported.err, set.err) << line;
    EXPECT_EQ(imported.out, "") << line;
    EXPECT_EQ(dir.read("config.ini"), before) << line;
  }
}

TEST(SettingsCommands, ShowRefusesSettingsItCannotRead) {
  struct {
    std::optional<std::string> file;  // none: no config.ini at all
    int code;
    std::string err;
  } cases[] = {
      {std::nullopt, 0, ""},
      {"secret=abc\nmtu=1300\n", 0, ""},
      {"secret=abc\nname=Caf\xe9\n", 1,
       "cannot read the settings: config.ini is not valid UTF-8 (line 2); fix or remove it\n"},
      {"\xc3\x28", 1, "cannot read the settings: config.ini is not valid UTF-8 (line 1); fix or remove it\n"},
  };
  for (auto& c : cases) {
    testing::TempDataDir dir;
    if (c.file) dir.write("config.ini", *c.file);
    Outcome r = run_cli({"show"});
    EXPECT_EQ(r.code, c.code) << c.file.value_or("none");
    EXPECT_EQ(r.err, c.err);
    if (c.code == 0)
      EXPECT_TRUE(r.out.starts_with("# ")) << r.out;
    else
      EXPECT_EQ(r.out, "");  // never the defaults in place of the file
  }
}

TEST(SettingsCommands, InviteAndJoin) {
  testing::TempDataDir dir;
  Outcome r = run_cli({"invite"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "set up the network first (no secret yet)\n");
  EXPECT_EQ(r.out, "");
  r = run_cli({"invite", "--locked"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: tovmira invite [--lock|--short]\n");
  EXPECT_EQ(r.out, "");

  Config source;
  source["secret"] = "joined-secret";
  source["subnet"] = "10.99.0.0/16";
  std::string code = make_invite_code(source);
  // Pasted in pieces, as a shell splits it.
  r = run_cli({"join", code.substr(0, 12), code.substr(12)});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "saved; run `tovmira run` or start from the tray\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(config_get(load_config(), "secret"), "joined-secret");
  r = run_cli({"invite"});
  ASSERT_EQ(r.code, 0);
  EXPECT_EQ(r.out, code + "\n");

  r = run_cli({"join", "nonsense"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string(NOT_A_CODE_TEXT) + "\n");
  r = run_cli({"join"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage:\n  tovmira join <code>             save the network from an invite code\n");
}

TEST(SettingsCommands, FindPasswordLine) {
  EXPECT_EQ(find_password_line("zel2:x\r\n  password=abc  \n"), "abc");
  EXPECT_EQ(find_password_line("password=\npassword=later"), "");
  EXPECT_EQ(find_password_line("passwordx=1\n"), std::nullopt);
  EXPECT_EQ(find_password_line("Password=abc"), std::nullopt);
  EXPECT_EQ(find_password_line(""), std::nullopt);
  const std::string args[] = {"config-import", "f", "--start"};
  EXPECT_TRUE(has_start_flag(args));
  EXPECT_FALSE(has_start_flag(std::span(args, 2)));
}

TEST(SettingsWords, Replies) {
  testing::TempDataDir dir;
  EXPECT_EQ(invite_reply(""), "ERR set up the network first (no secret yet)");
  EXPECT_EQ(pair_create_reply(), "ERR set up the network first (no secret yet)");
  ASSERT_EQ(run_cli({"set", "secret=word"}).code, 0);
  EXPECT_EQ(invite_reply("lock"), "ERR empty password");
  EXPECT_EQ(invite_reply("lock "), "ERR empty password");
  EXPECT_EQ(invite_reply("lock " + b64("")), "ERR empty password");
  EXPECT_EQ(invite_reply(""), make_invite_code(load_config()));
  std::string locked = invite_reply("lock " + b64("pw"));
  EXPECT_TRUE(locked.starts_with("zel2:"));
  EXPECT_EQ(pair_status_reply(), "none");
  EXPECT_EQ(pair_cancel_reply(), "OK");

  Config other;
  other["secret"] = "other";
  auto joined = join_apply("save " + make_invite_code(other));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_FALSE(*joined);
  EXPECT_EQ(config_get(load_config(), "secret"), "other");
  EXPECT_EQ(config_get(load_config(), "mtu"), "1400");  // an invite key the code leaves out
  joined = join_apply(locked + " " + b64("pw"));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_TRUE(*joined);
  EXPECT_EQ(config_get(load_config(), "secret"), "word");
  EXPECT_EQ(join_apply("connect " + locked).error(), "this invite code is locked: enter its password");
}

}  // namespace
}  // namespace tovmira
