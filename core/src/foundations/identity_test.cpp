#include "foundations/identity.hpp"

#include <gtest/gtest.h>

#include "foundations/config.hpp"

namespace tovmira {

TEST(ParseIni, Table) {
  struct Case {
    const char* text;
    IniMap want;
  };
  const Case cases[] = {
      {"k=v\n[s]\na=1\n", {{"k", "v"}, {"s.a", "1"}}},
      {"[s]\na=1\n[]\nb=2\n", {{"s.a", "1"}, {"b", "2"}}},
      {"[  my sec  ]\nx = y\n", {{"my sec.x", "y"}}},
      {"key = a ; b\n", {{"key", "a ; b"}}},
      {"[s]\n=x\n", {{"s.", "x"}}},
      {"[s]\n[abc=1\n", {{"s.[abc", "1"}}},
      {"[abc=1\n", {{"[abc", "1"}}},
      {"just words\n[\n]\n", {}},
      {"[s]\nk=1\nk=2\n", {{"s.k", "2"}}},
      {"  # c=1\n\t; d=2\n  e=3\n", {{"e", "3"}}},
      {"a=b=c\n", {{"a", "b=c"}}},
      {"a=\n", {{"a", ""}}},
      // Unicode white space trims too: NBSP, ideographic space.
      {"\xC2\xA0k\xE3\x80\x80=\xE3\x80\x80v\xC2\xA0\n", {{"k", "v"}}},
      {"[s]\r\nk=v\r\n", {{"s.k", "v"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ini(c.text), c.want) << c.text;
}

TEST(ParseIni, LineEndsDoNotMatter) {
  IniMap lf = parse_ini("[a]\nx=1\ny=2\n");
  EXPECT_EQ(parse_ini("[a]\r\nx=1\r\ny=2\r\n"), lf);
  EXPECT_EQ(parse_ini("[a]\nx=1\ny=2"), lf);
}

TEST(Identity, TextIsSeventyCrLfLines) {
  std::string_view text = IDENTITY_INI_text();
  std::size_t lines = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++lines;
      ASSERT_GT(i, 0u);
      EXPECT_EQ(text[i - 1], '\r') << "line " << lines;
    } else if (text[i] == '\r') {
      ASSERT_LT(i + 1, text.size());
      EXPECT_EQ(text[i + 1], '\n');
    }
  }
  EXPECT_EQ(lines, 70u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(Identity, Lookups) {
  EXPECT_EQ(identity_get("app.ipc_port"), "47820");
  EXPECT_EQ(identity_get("defaults.mtu"), "1400");
  EXPECT_EQ(identity_get("defaults.secret"), "");
  EXPECT_EQ(identity_get("defaults.no_such_key"), "");
  EXPECT_EQ(identity_get("app.NAME"), "");
  EXPECT_EQ(app_name(), "Tovmira VPN Rera");
  EXPECT_EQ(app_version(), "0.1.30");
  EXPECT_EQ(identity_get("app.service"), "TovmiraVPNRera");
  EXPECT_EQ(ipc_port(), 47820);
  // Borrowed from the map, not copied.
  EXPECT_EQ(app_name().data(), identity_get("app.name").data());
}

TEST(Identity, DefaultsCoverEveryKeyInOrder) {
  std::string_view text = IDENTITY_INI_text();
  std::size_t at = text.find("[defaults]");
  ASSERT_NE(at, std::string_view::npos);
  for (auto key : CONFIG_KEYS) {
    std::string line = "\r\n" + std::string(key) + "=";
    std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string_view::npos) << key;
    at = found + 1;
  }
}

}  // namespace tovmira
