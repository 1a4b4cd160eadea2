/*
 * Checks how settings are loaded, saved, merged and exported, using real files in a temporary data
 * directory. The file tests create that directory before the first load or save, because those
 * calls take no path. They then fill a Config or write config.ini by hand and compare the
 * resulting values or the exact file text. Log output is checked by capturing stderr around a
 * load, and the device name test swaps an environment variable and puts it back.
 */
#include "foundations/config.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "fakes/temp_data_dir.hpp"
#include "foundations/encoding.hpp"
#include "foundations/log.hpp"
#include "foundations/text.hpp"
#include "platform/env.hpp"

namespace tovmira {

namespace {
// The file a save writes for `cfg` when no secret is set, line by line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The parts are views into text, so the caller keeps the string alive for as long as it reads
  // them.
  auto parts = split(text, '\n');
  // Text that ends in a newline splits into one extra empty part. Dropping it makes "a\nb\n" count
  // as 2 lines.
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

// The framework allows one stderr capture at a time, so fn must not start another.
std::string capture_stderr(auto&& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}
}  // namespace

TEST(Config, DefaultsWithoutAFile) {
  testing::TempDataDir dir;
  Config cfg = load_config();
  EXPECT_TRUE(cfg.empty());
  // The map holds nothing, so config_get answers from the defaults. An empty string comes back
  // both for secret, whose default is empty, and for a key that does not exist.
  EXPECT_EQ(config_get(cfg, "mtu"), "1400");
  EXPECT_EQ(config_get(cfg, "secret"), "");
  EXPECT_EQ(config_get(cfg, "topic"), "tovmiravpnmesh");
  EXPECT_EQ(config_get(cfg, "unknown"), "");
}

TEST(Config, PresentButEmptyHidesTheDefault) {
  testing::TempDataDir dir;
  // Each line tests one parsing rule: the spaces around 5000 and the carriage return after off are
  // trimmed, and extra.key.voice is found under its last part, voice.
  dir.write("config.ini", "[network]\nmtu=\nport = 5000 \nextra.key.voice=off\r\nname=Box\n");
  Config cfg = load_config();
  EXPECT_EQ(config_get(cfg, "mtu"), "");
  EXPECT_EQ(config_get(cfg, "port"), "5000");
  EXPECT_EQ(config_get(cfg, "voice"), "off");
  // The key is stored with an empty value. Were it missing, config_get would have answered 1400.
  EXPECT_EQ(cfg.count("mtu"), 1u);
}

TEST(Config, InvalidUtf8FileGivesEmptyConfig) {
  testing::TempDataDir dir;
  // The byte FF cannot occur in UTF-8, and it spoils the whole file: even the valid mtu line
  // before it is not kept.
  dir.write("config.ini", "mtu=1300\nname=\xFF\n");
  EXPECT_TRUE(load_config().empty());
}

TEST(Config, SavedFileTextExactly) {
  testing::TempDataDir dir;
  Config cfg;
  ASSERT_TRUE(config_set(cfg, "mtu", " 1300 "));
  ASSERT_TRUE(config_set(cfg, "name", "  My   PC!! "));
  // Setting an unknown key succeeds; that it is dropped shows only in the saved text below.
  ASSERT_TRUE(config_set(cfg, "not_a_setting", "dropped"));
  ASSERT_TRUE(save_config(cfg));
  const std::string text = dir.read("config.ini");
  EXPECT_EQ(text.find('\r'), std::string::npos);
  auto lines = lines_of(text);
  // Two header lines, one line for each of the 28 keys, and the comment line above name.
  ASSERT_EQ(lines.size(), 2u + 28u + 1u);
  EXPECT_EQ(lines[0], "; Tovmira VPN Rera 0.1.30 settings");
  EXPECT_EQ(lines[1], "[network]");
  std::size_t at = 2;
  // The file follows the order of CONFIG_KEYS, so one running index is enough. It moves by two
  // lines for name and by one for the other keys.
  for (auto key : CONFIG_KEYS) {
    if (key == "name") {
      EXPECT_EQ(lines[at++],
                "; device name shown to the others: up to 24 characters, letters, digits, space, - _ . "
                "(empty = host name)");
      EXPECT_EQ(lines[at++], "name=My PC");
      continue;
    }
    // Keys that were not set are written with their defaults, read here from an empty Config.
    std::string want = strf("{}={}", key, key == "mtu" ? std::string("1300") : config_get(Config{}, key));
    EXPECT_EQ(lines[at++], want);
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("not_a_setting"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.tmp")));
  EXPECT_NE(text.find("\nsecret=\n"), std::string::npos);  // an empty secret is no "enc:"
  EXPECT_NE(text.find("\nmqtt_tls=true\n"), std::string::npos);
}

TEST(Config, SecretsAreSealedAndLoadBack) {
  testing::TempDataDir dir;
  Config cfg;
  ASSERT_TRUE(config_set(cfg, "secret", "s3cr\xC3\xA9t"));
  ASSERT_TRUE(config_set(cfg, "mqtt_pass", "broker-pw"));
  ASSERT_TRUE(config_set(cfg, "pair_mqtt_pass", "pair-pw"));
  ASSERT_TRUE(save_config(cfg));
  const std::string text = dir.read("config.ini");
  EXPECT_EQ(text.find("s3cr"), std::string::npos);
  EXPECT_EQ(text.find("broker-pw"), std::string::npos);
  for (const char* key : {"secret", "mqtt_pass", "pair_mqtt_pass"}) {
    auto start = text.find(strf("\n{}=enc:", key));
    ASSERT_NE(start, std::string::npos) << key;
    // The 6 covers the newline in front of the key and the five characters of "=enc:". For secret
    // the value starts 12 characters after start.
    auto value_at = start + std::strlen(key) + 6;
    auto b64 = text.substr(value_at, text.find('\n', value_at) - value_at);
    EXPECT_FALSE(b64.empty());
    EXPECT_TRUE(base64_decode(b64)) << b64;
    EXPECT_EQ(b64.size() % 4, 0u);  // standard alphabet with padding
  }
  EXPECT_NE(text.find("\nstun_pass=\n"), std::string::npos);
  // A failed decryption shows up as an empty value and a log line, so the test checks both.
  std::string err = capture_stderr([&] {
    Config back = load_config();
    EXPECT_EQ(back.at("secret"), "s3cr\xC3\xA9t");
    EXPECT_EQ(back.at("mqtt_pass"), "broker-pw");
    EXPECT_EQ(back.at("pair_mqtt_pass"), "pair-pw");
    EXPECT_EQ(back.at("stun_pass"), "");
  });
  EXPECT_EQ(err.find("cannot decrypt"), std::string::npos) << err;
}

TEST(Config, ForeignBlobLogsAndStaysEmpty) {
  testing::TempDataDir dir;
  // A well-formed base64 blob that this machine never sealed.
  dir.write("config.ini", "[network]\nsecret=enc:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKg==\n"
                          "mqtt_pass=enc:not*base64\nmtu=1300\n");
  Config cfg;
  std::string err = capture_stderr([&] { cfg = load_config(); });
  // The value is empty but present, since at() would throw for a missing key. The intact mtu line
  // still loads.
  EXPECT_EQ(cfg.at("secret"), "");
  EXPECT_EQ(cfg.at("mqtt_pass"), "");
  EXPECT_EQ(cfg.at("mtu"), "1300");
  EXPECT_NE(err.find(" config: cannot decrypt 'secret' (moved from another machine?)\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" config: cannot decrypt 'mqtt_pass' (moved from another machine?)\n"), std::string::npos);
  auto history = log_history(2);
  ASSERT_EQ(history.size(), 2u);
  // The first 20 characters are the entry's prefix, cut off so that the message compares exactly.
  EXPECT_EQ(history[0].substr(20), "config: cannot decrypt 'mqtt_pass' (moved from another machine?)");
}

TEST(Config, LineBreaksAreRefused) {
  testing::TempDataDir dir;
  Config cfg;
  ASSERT_TRUE(config_set(cfg, "mtu", "1300"));
  ASSERT_TRUE(save_config(cfg));
  const std::string before = dir.read("config.ini");

  // Written out unchanged, this value would add a second line to the file, which the next load
  // would read as the setting secret.
  auto r = config_set(cfg, "topic", "a\nsecret=planted");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "value of 'topic' must not contain line breaks");
  EXPECT_EQ(cfg.count("topic"), 0u);
  EXPECT_FALSE(config_set(cfg, "topic", "a\rb"));
  EXPECT_TRUE(config_set(cfg, "topic", "\r\nab\r\n"));  // trimmed away: fine
  EXPECT_EQ(cfg.at("topic"), "ab");

  // A value put into the map directly is refused at save, and the old file stays.
  cfg["stun"] = "host:1\nturn=evil:1";
  auto saved = save_config(cfg);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "value of 'stun' must not contain line breaks");
  EXPECT_EQ(save_config_error_text(cfg), "value of 'stun' must not contain line breaks");
  EXPECT_EQ(dir.read("config.ini"), before);
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.tmp")));
}

TEST(Config, SaveErrorTextNoneOnSuccess) {
  testing::TempDataDir dir;
  // No text means the save worked. An empty Config still produces a file.
  EXPECT_EQ(save_config_error_text(Config{}), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.file("config.ini")));
}

TEST(Config, ParseBool) {
  for (const char* yes : {" YES ", "On", "1", "TRUE", "true", "yes\t"}) EXPECT_TRUE(parse_bool(yes)) << yes;
  // Unrecognised text counts as false and is not an error; a space inside the word is enough to
  // spoil it.
  for (const char* no : {"y", "2", "enabled", "", "false", "0", "off", "t rue"}) EXPECT_FALSE(parse_bool(no)) << no;
  Config cfg;
  EXPECT_TRUE(config_get_bool(cfg, "mqtt_tls"));
  EXPECT_FALSE(config_get_bool(cfg, "autoconnect"));
}

TEST(Config, MergeUnderAllowedKeys) {
  const std::array<std::string_view, 3> invite_like = {"mtu", "secret", "topic"};
  Config cfg;
  // name is outside the allowed list, so it is skipped without failing the merge.
  ASSERT_TRUE(merge_config_text(cfg, "name=Box\na.b.mtu= 1300 \n[network]\nsecret = s \n", invite_like));
  EXPECT_EQ(cfg.count("name"), 0u);
  EXPECT_EQ(cfg.at("mtu"), "1300");
  EXPECT_EQ(cfg.at("secret"), "s");
  ASSERT_TRUE(merge_config_text(cfg, "Mtu=9\n", CONFIG_KEYS));
  EXPECT_EQ(cfg.at("mtu"), "1300");  // keys compare case-sensitively
  // A refused value leaves the whole merge unapplied.
  Config before = cfg;
  // The valid mtu line comes first, so a merge that wrote as it read would already have changed
  // mtu to 1200 when topic is refused.
  auto r = merge_config_text(cfg, "a.mtu=1200\ntopic=x\ry\n", CONFIG_KEYS);
  ASSERT_FALSE(r);
  EXPECT_EQ(cfg, before);
}

TEST(Config, ExportText) {
  Config cfg;
  ASSERT_TRUE(config_set(cfg, "secret", "clear-secret"));
  cfg["name"] = "Not!! cleaned";
  std::string text = export_config_text(cfg);
  auto lines = lines_of(text);
  // The export has no header or comment lines, so line i belongs to key i, and the secret stands
  // in clear.
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[0], "secret=clear-secret");
  EXPECT_EQ(lines[12], "mtu=1400");
  EXPECT_EQ(lines[15], "name=Not!! cleaned");
  for (std::size_t i = 0; i < CONFIG_KEYS.size(); ++i) EXPECT_TRUE(lines[i].starts_with(std::string(CONFIG_KEYS[i]) + "="));
}

TEST(Config, DeviceName) {
  // The environment belongs to the whole process. The optional records whether the variable was
  // set at all, so the end of the test can restore either case.
  auto saved = get_env("COMPUTERNAME");
  Config cfg;
  cfg["name"] = "!!!";
  set_env("COMPUTERNAME", "DESKTOP-1");
  EXPECT_EQ(device_name(cfg), "DESKTOP-1");
  set_env("COMPUTERNAME", "?!");
  // Neither "!!!" nor "?!" has a usable character, so both the setting and the host name drop out
  // and the fixed word remains.
  EXPECT_EQ(device_name(cfg), "device");
  cfg["name"] = " Living  room ";
  EXPECT_EQ(device_name(cfg), "Living room");
  if (saved)
    set_env("COMPUTERNAME", *saved);
  else
    unset_env("COMPUTERNAME");
}

}  // namespace tovmira
