/*
 * Checks the encoders and decoders against fixed vectors, malformed text and round trips.
 * Non-ASCII text is spelled as UTF-8 byte escapes, so the results do not depend on the encoding
 * the source is compiled with.
 */
#include "foundations/encoding.hpp"

#include <gtest/gtest.h>

namespace tovmira {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(hex_encode(Bytes{0x00, 0xAB, 0x10}), "00ab10");
  EXPECT_EQ(hex_decode("00AB10"), (Bytes{0x00, 0xAB, 0x10}));
  EXPECT_EQ(hex_decode("00ab10"), (Bytes{0x00, 0xAB, 0x10}));
  EXPECT_EQ(hex_decode(""), Bytes{});
  // The cases are an odd length, letters past 'f', a blank and a "0x" prefix, none of which is
  // skipped.
  for (const char* bad : {"abc", "zz", "0g", " 0", "0x00"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(Base64, RfcVectorsBothForms) {
  struct Case {
    const char* plain;
    const char* standard;
    const char* url;
  };
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"}, {"abc", "YWJj", "YWJj"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.plain), false), c.standard);
    EXPECT_EQ(base64_encode(bytes_of(c.plain), true), c.url);
    EXPECT_EQ(base64_decode(c.standard), bytes_of(c.plain));
    EXPECT_EQ(base64_decode(c.url), bytes_of(c.plain));
  }
  // These two bytes split into the values 62, 63 and 60, which covers both characters that differ
  // between the alphabets.
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF}, false), "+/8=");
  EXPECT_EQ(base64_encode(Bytes{0xFB, 0xFF}, true), "-_8");
}

TEST(Base64, LenientDecoder) {
  for (const char* form : {"+/8=", "-_8", "-_8=", "- _ 8", "+_8", "=-\t_\r\n8=="})
    EXPECT_EQ(base64_decode(form), (Bytes{0xFB, 0xFF})) << form;
  for (const char* bad : {"YW.J", "YW*J", "YW\xC3\xA9J"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // The explicit length keeps the NUL inside the view; a plain literal would end at "YW", which
  // decodes.
  EXPECT_FALSE(base64_decode(std::string_view("YW\0J", 4)));
  EXPECT_EQ(base64_decode("YQ"), bytes_of("a"));
  // One character carries six bits, too few for a byte, yet it is not an error.
  EXPECT_EQ(base64_decode("Y"), Bytes{});
}

TEST(Base64, RoundTripEveryByte) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // 37 leaves 1 when divided by 3, so the lengths go through all three padding cases in turn.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(base64_decode(base64_encode(part, false)), part);
    EXPECT_EQ(base64_decode(base64_encode(part, true)), part);
  }
}

TEST(Wide, ToAndFromUtf16) {
  EXPECT_EQ(to_wide("a"), (std::u16string{u'a', u'\0'}));
  EXPECT_EQ(to_wide(""), (std::u16string{u'\0'}));
  EXPECT_EQ(to_wide("\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{0x00E9, 0xD83D, 0xDE00, 0}));
  EXPECT_EQ(from_wide(to_wide("Tovmira \xC3\xA9\xF0\x9F\x98\x80")), "Tovmira \xC3\xA9\xF0\x9F\x98\x80");
  // The 'x' must survive: a lone high surrogate does not swallow the unit after it.
  EXPECT_EQ(from_wide(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
}

TEST(Paths, Utf8RoundTrip) {
  const std::string name = "d\xC3\xA9vice \xE6\x97\xA5\xF0\x9F\x98\x80";
  EXPECT_EQ(path_to_utf8(path_from_utf8(name)), name);
  EXPECT_EQ(path_to_utf8(path_from_utf8(name).filename()), name);
}

}  // namespace tovmira
