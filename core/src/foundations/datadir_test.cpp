/*
 * Exercises the folder lookup, the stored id, name cleaning and the clock against real files in
 * temporary folders. The id tests rely on TempDataDir being the folder that load_device_id looks
 * in, so each one must be created before the first load.
 */
#include "foundations/datadir.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_data_dir.hpp"
#include "foundations/encoding.hpp"
#include "platform/env.hpp"

namespace tovmira {

TEST(DataDir, FollowsTovmiraDirAndCreatesIt) {
  testing::TempDataDir tmp;
  const auto nested = tmp.path() / "a" / "b";
  // Neither level exists yet, so the lookup has to create both.
  set_env("TOVMIRA_DIR", path_to_utf8(nested));
  EXPECT_EQ(data_dir(), nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));
  EXPECT_EQ(data_file("node.id"), nested / "node.id");
}

TEST(NodeId, ReadsTheFileInOrder) {
  testing::TempDataDir tmp;
  tmp.write("node.id", "0102030405060708\r\n");
  EXPECT_EQ(load_device_id(), (DeviceId{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(load_node_id(), 0x0807060504030201u);
  // A readable id is not written back: even the line ending stays as it was.
  EXPECT_EQ(tmp.read("node.id"), "0102030405060708\r\n");
  tmp.write("node.id", "  0A0B0C0D0E0F1011 ");
  EXPECT_EQ(load_node_id(), 0x11100F0E0D0C0B0Au);
}

TEST(NodeId, MadeAndKeptWhenMissingOrMalformed) {
  // Empty, 15 digits, nine bytes, a non-hex digit, and null for no file at all. The list type is
  // spelled out because it cannot be deduced from strings mixed with nullptr.
  for (const char* bad : std::initializer_list<const char*>{"", "010203040506070", "010203040506070809",
                                                             "zz02030405060708", nullptr}) {
    testing::TempDataDir tmp;
    if (bad) tmp.write("node.id", bad);
    const uint64_t id = load_node_id();
    std::string text = tmp.read("node.id");
    ASSERT_EQ(text.size(), 16u) << (bad ? bad : "(missing)");
    // Loading again must return what the first call stored, not a second random id.
    EXPECT_EQ(text, hex_encode(load_device_id()));
    EXPECT_EQ(load_node_id(), id);
  }
}

TEST(CleanDeviceName, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some literals are split because a \x escape swallows every hex digit after it: "\xAF" followed
  // directly by c would read as one longer escape.
  const Case cases[] = {
      {"  My   PC!! ", "My PC"},
      {"a\tb", "a b"},
      {"\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9-Box_1.0", "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9-Box_1.0"},
      {"\xE2\x98\xBA\xE2\x98\xBA\xE2\x98\xBA", ""},
      {"a ! b", "a b"},
      {"abcdefghijklmnopqrstuvwxyzABCD", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw xyz", "abcdefghijklmnopqrstuvw"},
      // Decomposed accent: U+0301 has no Alphabetic property.
      {"e\xCC\x81", "e"},
      // Letters and digits of other scripts: Cyrillic, Devanagari with its vowel sign, Arabic-Indic digits,
      // CJK, a four-byte CJK extension letter, Roman numeral (Nl), superscript two (No).
      {"\xD0\x9C\xD0\xBE\xD0\xB9 \xE0\xA4\x95\xE0\xA4\xBF \xD9\xA3\xD9\xA4", "\xD0\x9C\xD0\xBE\xD0\xB9 \xE0\xA4\x95\xE0\xA4\xBF \xD9\xA3\xD9\xA4"},
      {"\xE6\x97\xA5\xE6\x9C\xAC \xF0\xA0\x80\x80 \xE2\x85\xA2\xC2\xB2", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\xA0\x80\x80 \xE2\x85\xA2\xC2\xB2"},
      // Unicode white space collapses; zero-width space and emoji are dropped.
      {"a\xE3\x80\x80\xC2\xA0\xE2\x80\xA8" "b\xE2\x80\x8B" "c\xF0\x9F\x98\x80", "a bc"},
      {"\xC2\x85x\xE2\x80\xAF", "x"},
      {"bad\xFF" "bytes", "badbytes"},
      {"---", "---"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.in), c.want) << c.in;
}

TEST(CleanDeviceName, CountsScalarValuesNotBytes) {
  std::string emoji_free;
  for (int i = 0; i < 30; ++i) emoji_free += "\xF0\xA0\x80\x80";  // one four-byte letter each
  std::string want;
  for (int i = 0; i < 24; ++i) want += "\xF0\xA0\x80\x80";
  EXPECT_EQ(clean_device_name(emoji_free), want);
  std::string two_byte;
  for (int i = 0; i < 30; ++i) two_byte += "\xC3\xA9";
  // 24 letters of two bytes each; a limit counted in bytes would have left 24.
  EXPECT_EQ(clean_device_name(two_byte).size(), 48u);
}

TEST(UnixTime, IsNow) {
  EXPECT_GT(unix_time_secs(), 1700000000u);
}

}  // namespace tovmira
