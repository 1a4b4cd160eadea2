// The settings and invite commands against a data folder of the test's own, run in process.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fakes/cli_capture.hpp"
#include "fakes/temp_data_dir.hpp"
#include "foundations/config.hpp"
#include "foundations/encoding.hpp"
#include "foundations/invite.hpp"
#include "foundations/text.hpp"
#include "service/cli.hpp"
#include "service/settings_commands.hpp"
#include "service/settings_words.hpp"

namespace tovmira {
namespace {

using Outcome = testing::CliOutcome;
using testing::run_cli;

std::string b64(std::string_view s) { return base64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, false); }

constexpr const char* IGNORED = "ignored '{}' (expected key=value with a known key)\n";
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
      {{"set", "mtu=1300", "foo=1", "bar"}, strf(IGNORED, "foo=1") + strf(IGNORED, "bar"), "mtu", "1300"},
      {{"set", "port_mapping=yes"}, PORT_MAPPING_WARNING, "port_mapping", "yes"},
      {{"set", "port_mapping=off"}, "", "port_mapping", "off"},
      {{"set", "mtu =1200"}, strf(IGNORED, "mtu =1200"), "mtu", "1300"},
      {{"set", "MTU=1200"}, strf(IGNORED, "MTU=1200"), "mtu", "1300"},
      {{"set", "name=a\nb"}, strf(IGNORED, "name=a\nb"), "name", ""},
      {{"set", "topic=enc:games"}, "", "topic", "enc:games"},  // only secrets are ever decoded
      {{"set", "stun= padded "}, "", "stun", "padded"},
      {{"set"}, "", "mtu", "1300"},
  };
  for (auto& c : cases) {
    Outcome r = run_cli(c.args);
    EXPECT_EQ(r.code, 0) << c.args[1 % c.args.size()];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(config_get(load_config(), c.key), c.value) << c.key;
  }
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
  } cases[] = {
      {"mtu=1300\n", 0, "", "1300"},
      {"[x]\na.b.mtu=1250\nfoo=bar\n", 0, "", "1250"},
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
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(config_get(load_config(), "mtu"), c.mtu) << c.file;
  }
  testing::TempDataDir dir;
  Outcome r = run_cli({"config-import", "--start"});  // the file must come first
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--start"), std::string::npos) << r.err;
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
  EXPECT_EQ(r.code, 1);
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
