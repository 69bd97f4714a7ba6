/*
 * Checks the logfmt-style text formatter. Values are quoted only when needed, and their bytes are
 * escaped. The plain line has an optional time, fields sorted by key and no msg key for an empty
 * message. A coloured layout is used when the entry's output descriptor is a terminal.
 */
#include "logger/text_formatter.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

namespace {

using formatter::Entry;
using formatter::Level;

TEST(TextFormatter, QuotesValuesThatNeedIt) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain-value_1.2/x@y^z+", "plain-value_1.2/x@y^z+"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"bell\a\b\t\n\v\f\r", "\"bell\\a\\b\\t\\n\\v\\f\\r\""},
      {std::string("nul\x01\x1f\x7f", 6), "\"nul\\x01\\x1f\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"nbsp\xC2\xA0", "\"nbsp\\u00a0\""},
      {"sep\xE2\x80\xA8", "\"sep\\u2028\""},
      {"private\xF3\xB0\x80\x80", "\"private\\U000f0000\""},
      {"a:b", "\"a:b\""},
  };
  // Letters, digits and the marks of the first row stay bare. Empty values, spaces, quotes,
  // backslashes, control bytes, invalid bytes, a colon and some code points such as U+00A0 are
  // quoted and escaped. Other valid multi-byte text is quoted but left as is.
  for (const auto& c : cases) EXPECT_EQ(logger::QuoteValue(c.in), c.want) << c.in;
}

Entry MakeEntry(Level level, std::string msg) {
  Entry e;
  e.time = formatter::Clock::from_time_t(1715000000);
  e.level = static_cast<int>(level);
  e.message = std::move(msg);
  return e;
}

TEST(TextFormatter, KeyValueLineWithAndWithoutTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  logger::TextFormatter withTime;
  EXPECT_EQ(
      withTime.Format(MakeEntry(Level::Info, "uWSGI collector registered successfully")),
      "time=\"2024-05-06T12:53:20Z\" level=info msg=\"uWSGI collector registered successfully\"\n");
  logger::TextFormatter noTime(true);
  EXPECT_EQ(noTime.Format(MakeEntry(Level::Info, "velkor version: 1.0.0\n")),
            "level=info msg=\"velkor version: 1.0.0\\n\"\n");
  // An empty message leaves out the msg key entirely.
  EXPECT_EQ(noTime.Format(MakeEntry(Level::Warning, "")), "level=warning\n");
  auto e = MakeEntry(Level::Error, "x");
  e.fields = {{"path", std::string("/healthz")}, {"method", std::string("GET")}};
  // Fields are sorted by key, so method comes before path whatever their given order.
  EXPECT_EQ(noTime.Format(e), "level=error msg=x method=GET path=/healthz\n");
}

TEST(TextFormatter, ZoneOffsetInTime) {
  setenv("TZ", "Asia/Singapore", 1);
  tzset();
  logger::TextFormatter f;
  EXPECT_EQ(f.Format(MakeEntry(Level::Debug, "m")),
            "time=\"2024-05-06T20:53:20+08:00\" level=debug msg=m\n");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(TextFormatter, ColouredOnATerminal) {
  int master = -1, slave = -1;
  // A pseudo-terminal gives a descriptor that passes as a terminal, which switches the formatter
  // to colour.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  logger::TextFormatter f;
  auto e = MakeEntry(Level::Info, "uWSGI collector registered successfully");
  e.outputFd = slave;
  // On a terminal the level is cut to four letters, followed by the [0000] counter, and the
  // message is padded to 44 characters. A trailing newline is dropped, so "short" gets 39 spaces.
  EXPECT_EQ(f.Format(e),
            "\x1b[36mINFO\x1b[0m[0000] uWSGI collector registered successfully      \n");
  auto w = MakeEntry(Level::Warning, "short\n");
  w.outputFd = slave;
  w.fields = {{"k", std::string("a b")}};
  EXPECT_EQ(f.Format(w), "\x1b[33mWARN\x1b[0m[0000] short" + std::string(39, ' ') +
                             "  \x1b[33mk\x1b[0m=\"a b\"\n");
  logger::TextFormatter noTime(true);
  auto d = MakeEntry(Level::Debug, "d");
  d.outputFd = slave;
  EXPECT_EQ(noTime.Format(d), "\x1b[37mDEBU\x1b[0m d" + std::string(43, ' ') + " \n");
  ::close(master);
  ::close(slave);
}

}  // namespace
