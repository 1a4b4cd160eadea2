#include "service/control_protocol.hpp"

#include <gtest/gtest.h>

#include <random>

#include "foundations/encoding.hpp"

namespace tovmira {
namespace {

std::string b64(std::string_view s) {
  return base64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, false);
}

TEST(ControlLine, Splitting) {
  struct Case {
    std::string_view line, token, word, argument;
  } cases[] = {
      {"tok status", "tok", "status", ""},
      {"tok logs 5", "tok", "logs", "5"},
      {"tok setcfg a b  c", "tok", "setcfg", "a b  c"},
      {"  tok status \r", "tok", "status", ""},
      {"tok", "tok", "", ""},
      {"", "", "", ""},
      {"tok  status", "tok", "", "status"},
      {"tok Status", "tok", "Status", ""},
  };
  for (const auto& c : cases) {
    auto r = split_control_line(c.line);
    EXPECT_EQ(r.token, c.token) << c.line;
    EXPECT_EQ(r.word, c.word) << c.line;
    EXPECT_EQ(r.argument, c.argument) << c.line;
  }
}

// The line comes out whole however the stream cuts it.
TEST(ControlLine, ReaderTakesAnyChunking) {
  const std::string text = "0123456789abcdef status with arguments\nignored after";
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    ControlLineReader reader;
    std::size_t at = 0;
    while (at < text.size() && reader.state() == ControlLineReader::State::more) {
      std::size_t n = std::uniform_int_distribution<std::size_t>(0, 7)(rng);
      n = std::min(n, text.size() - at);
      reader.feed({reinterpret_cast<const uint8_t*>(text.data() + at), n});
      at += n;
    }
    ASSERT_EQ(reader.state(), ControlLineReader::State::line);
    EXPECT_EQ(reader.line(), "0123456789abcdef status with arguments");
  }
}

TEST(ControlLine, ReaderEndsAndRefuses) {
  auto feed = [](ControlLineReader& r, std::string_view s) {
    return r.feed({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  {
    ControlLineReader r;  // the end of the stream ends the line
    EXPECT_EQ(feed(r, "tok status"), ControlLineReader::State::more);
    EXPECT_EQ(r.finish(), ControlLineReader::State::line);
    EXPECT_EQ(r.line(), "tok status");
  }
  {
    ControlLineReader r;
    EXPECT_EQ(r.finish(), ControlLineReader::State::line);
    EXPECT_EQ(r.line(), "");
  }
  {
    ControlLineReader r;  // exactly the limit is still a line
    EXPECT_EQ(feed(r, std::string(CONTROL_LINE_MAX, 'a')), ControlLineReader::State::more);
    EXPECT_EQ(feed(r, "\n"), ControlLineReader::State::line);
  }
  {
    ControlLineReader r;
    EXPECT_EQ(feed(r, std::string(CONTROL_LINE_MAX, 'a')), ControlLineReader::State::more);
    EXPECT_EQ(feed(r, "b"), ControlLineReader::State::too_long);
    EXPECT_EQ(feed(r, "\n"), ControlLineReader::State::too_long);
  }
  {
    ControlLineReader r;
    EXPECT_EQ(feed(r, "tok st\xC3(tus\n"), ControlLineReader::State::bad_utf8);
  }
  {
    ControlLineReader r;  // a UTF-8 sequence cut between two reads is fine
    EXPECT_EQ(feed(r, "tok caf\xC3"), ControlLineReader::State::more);
    EXPECT_EQ(feed(r, "\xA9\n"), ControlLineReader::State::line);
  }
}

TEST(ControlLine, TokenComparison) {
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abd", "abc"));
  EXPECT_FALSE(tokens_equal("ab", "abc"));
  EXPECT_FALSE(tokens_equal("abcd", "abc"));
  EXPECT_FALSE(tokens_equal("", "abc"));
  EXPECT_TRUE(tokens_equal("", ""));
  EXPECT_FALSE(tokens_equal(std::string_view("abc\0", 4), "abc"));
}

TEST(ControlLine, ErrorTail) {
  EXPECT_EQ(reply_error_tail("ERR busy (starting)"), "ERR busy (starting)");
  EXPECT_EQ(reply_error_tail("state=stopped\nERR x"), "ERR x");
  EXPECT_EQ(reply_error_tail("OK"), "");
  EXPECT_EQ(reply_error_tail("ERR"), "");
}

TEST(ControlLine, LogsCount) {
  struct Case {
    std::string_view arg;
    std::size_t n;
  } cases[] = {{"", 300},      {"5", 5},     {"+5", 5},     {"0", 0},        {"x", 300}, {"5x", 300},
               {"-5", 300},    {"++5", 300}, {"+", 300},    {" 5", 300},     {"1000", 1000},
               {"99999999999999999999999", SIZE_MAX}};
  for (const auto& c : cases) EXPECT_EQ(parse_logs_count(c.arg), c.n) << c.arg;
}

TEST(ControlLine, JoinArguments) {
  auto j = parse_join_arguments("save CODE " + b64("pässword"));
  EXPECT_FALSE(j.connect);
  EXPECT_EQ(j.code, "CODE");
  EXPECT_EQ(j.password, "pässword");
  j = parse_join_arguments("CODE");
  EXPECT_TRUE(j.connect);
  EXPECT_EQ(j.code, "CODE");
  EXPECT_EQ(j.password, "");
  j = parse_join_arguments("connect\xE2\x80\x83" "CODE\t" + b64("pw") + " extra words");
  EXPECT_TRUE(j.connect);
  EXPECT_EQ(j.code, "CODE");
  EXPECT_EQ(j.password, "pw");
  j = parse_join_arguments("save");
  EXPECT_EQ(j.code, "");
  j = parse_join_arguments("CODE !!!");
  EXPECT_EQ(j.password, "");
  j = parse_join_arguments("CODE " + b64("\xFF\xFE"));
  EXPECT_EQ(j.password, "");  // not UTF-8
  j = parse_join_arguments("");
  EXPECT_TRUE(j.connect);
  EXPECT_EQ(j.code, "");
}

TEST(ControlLine, InviteArguments) {
  auto open = parse_invite_arguments("");
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->locked);
  auto no_space = parse_invite_arguments("lock");
  ASSERT_TRUE(no_space);
  EXPECT_FALSE(no_space->locked);
  auto locked = parse_invite_arguments("lock  " + b64("secret pw") + " ");
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->locked);
  EXPECT_EQ(locked->password, "secret pw");
  for (std::string bad : {std::string("lock "), std::string("lock !!!"), "lock " + b64("\xC3"), "lock " + b64("")}) {
    auto r = parse_invite_arguments(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "empty password");
  }
}

TEST(ControlLine, LossyText) {
  EXPECT_EQ(utf8_lossy("ok caf\xC3\xA9"), "ok caf\xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(control_request_text("t", "logs 5"), "t logs 5\n");
}

}  // namespace
}  // namespace tovmira
