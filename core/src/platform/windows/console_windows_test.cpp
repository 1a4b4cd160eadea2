#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "platform/console.hpp"
#include "platform/windows/console_reader.hpp"

namespace tovmira {
namespace {

// A console that hands out the given pieces, one per read, then its end (or an error).
ConsoleUtf8Reader::WideRead typed(std::vector<std::u16string> pieces, bool fail_at_end = false) {
  auto next = std::make_shared<std::size_t>(0);
  return [pieces, next, fail_at_end](char16_t* buf, std::size_t n) -> std::optional<std::size_t> {
    if (*next == pieces.size()) {
      if (fail_at_end) return std::nullopt;
      return 0;
    }
    const std::u16string& p = pieces[(*next)++];
    EXPECT_LE(p.size(), n);
    std::copy(p.begin(), p.end(), buf);
    return p.size();
  };
}

// Everything up to the end, read `step` bytes at a time; none on an error.
std::optional<std::string> drain(ConsoleUtf8Reader& r, std::size_t step) {
  std::string out;
  char buf[64];
  for (;;) {
    auto n = r.read(buf, step);
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ConsoleWindows, TypedTextBecomesUtf8) {
  struct Case {
    const char* name;
    std::vector<std::u16string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {"umlauts", {u"Gr\u00fc\u00dfe\r\n"}, "Gr\xC3\xBC\xC3\x9F" "e\r\n"},
      {"split line", {u"Gr\u00fc", u"\u00dfe\r\n"}, "Gr\xC3\xBC\xC3\x9F" "e\r\n"},
      {"pair split across reads", {u"a\xD83D", u"\xDE00\r\n"}, "a\xF0\x9F\x98\x80\r\n"},
      {"lone lead surrogate at the end", {u"a\xD83D"}, "a\xEF\xBF\xBD"},
      {"cyrillic",
       {u"\u043f\u0430\u0440\u043e\u043b\u044c\r\n"},
       "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C\r\n"},
      {"ctrl+z at a line's start ends it", {u"one\r\n", u"\x1A\r\n", u"two\r\n"}, "one\r\n"},
      {"ctrl+z inside a line is text", {u"a\x1A\r\n"}, "a\x1A\r\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t(1), std::size_t(64)}) {
      ConsoleUtf8Reader r(typed(c.pieces));
      EXPECT_EQ(drain(r, step), std::optional<std::string>(c.want)) << c.name << ", step " << step;
    }
  }
  ConsoleUtf8Reader broken(typed({u"x"}, true));
  char b[8];
  EXPECT_EQ(broken.read(b, sizeof b), std::optional<std::size_t>(1));
  EXPECT_EQ(broken.read(b, sizeof b), std::nullopt);
}

TEST(ConsoleWindows, RedirectedInputIsReadAsUtf8) {
  HANDLE rd = nullptr, wr = nullptr;
  ASSERT_TRUE(CreatePipe(&rd, &wr, nullptr, 0));
  const char text[] = "Gr\xC3\xBC\xC3\x9F" "e\r\nzwei\n";
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(wr, text, sizeof text - 1, &n, nullptr));
  CloseHandle(wr);
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  SetStdHandle(STD_INPUT_HANDLE, rd);
  auto first = read_stdin_line();
  auto second = read_stdin_line();
  auto end = read_stdin_line();
  SetStdHandle(STD_INPUT_HANDLE, saved);
  CloseHandle(rd);
  EXPECT_EQ(first, std::optional<std::string>("Gr\xC3\xBC\xC3\x9F" "e\r"));
  EXPECT_EQ(second, std::optional<std::string>("zwei"));
  EXPECT_EQ(end, std::nullopt);
}

}  // namespace
}  // namespace tovmira
