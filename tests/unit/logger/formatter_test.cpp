/*
 * Checks the template formatter's default line: the bracketed level name, then local time with
 * trailing zeros trimmed from the nanoseconds and an offset or Z, then an optional caller group,
 * then fields, then the message. SetUp and TearDown pin the zone through TZ and tzset, so results
 * do not depend on the host.
 */
#include "formatter/formatter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using formatter::Entry;

class FormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "Asia/Singapore", 1);
    tzset();
  }
  void TearDown() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  static Entry At(long nanos) {
    Entry e;
    // A fixed epoch second plus the given nanoseconds, cast to the clock's own duration.
    e.time = formatter::Clock::time_point(std::chrono::duration_cast<formatter::Clock::duration>(
        std::chrono::seconds(1714950489) + std::chrono::nanoseconds(nanos)));
    e.level = static_cast<int>(formatter::Level::Info);
    e.message = "hello";
    return e;
  }
  formatter::Formatter f;
};

TEST_F(FormatterTest, DefaultTemplateWithCaller) {
  auto e = At(123456789);
  e.caller = formatter::Caller{"/src/server.cpp", 42};
  EXPECT_EQ(f.Format(e),
            "[INFO] 2024-05-06T07:08:09.123456789+08:00  [/src/server.cpp:42]:  hello\n");
}

TEST_F(FormatterTest, WithoutCallerTheGroupIsRemoved) {
  EXPECT_EQ(f.Format(At(0)), "[INFO] 2024-05-06T07:08:09+08:00  :  hello\n");
  // Trailing zeros of the fraction are dropped: 500000000 ns prints as .5, and zero prints no
  // fraction at all.
  EXPECT_EQ(f.Format(At(500000000)), "[INFO] 2024-05-06T07:08:09.5+08:00  :  hello\n");
}

TEST_F(FormatterTest, LevelNames) {
  auto e = At(0);
  e.level = static_cast<int>(formatter::Level::Warning);
  EXPECT_TRUE(f.Format(e).starts_with("[WARNING] "));
  e.level = 9;
  // A level value outside the known ones prints UNKNOWN.
  EXPECT_TRUE(f.Format(e).starts_with("[UNKNOWN] "));
}

TEST_F(FormatterTest, FieldsByKind) {
  auto e = At(0);
  e.caller = formatter::Caller{"f.cpp", 1};
  // Only the text, long and bool fields are printed; the error, the double and the int32 field are
  // left out.
  e.fields = {{"error", utils::Error("boom")},
              {"method", std::string("GET")},
              {"n", -5L},
              {"ok", true},
              {"ratio", 0.5},
              {"small", std::int32_t{3}}};
  EXPECT_EQ(f.Format(e),
            "[INFO] 2024-05-06T07:08:09+08:00  [f.cpp:1]: method=GET n=-5 ok=true  hello\n");
}

TEST_F(FormatterTest, PlaceholdersInTheMessageStayAsWritten) {
  auto e = At(0);
  e.message = "%levelname% %extends% %time%";
  EXPECT_EQ(f.Format(e), "[INFO] 2024-05-06T07:08:09+08:00  :  %levelname% %extends% %time%\n");
  e.message = "ends with newline\n";
  // A trailing newline in the message is kept, so the line ends with two.
  EXPECT_EQ(f.Format(e), "[INFO] 2024-05-06T07:08:09+08:00  :  ends with newline\n\n");
}

TEST_F(FormatterTest, FieldTextHoldingExtendsTakesLaterFields) {
  auto e = At(0);
  e.fields = {{"a", std::string("x%extends%")}, {"b", std::string("y")}};
  // "a" goes in first; its own "%extends%" is then the first one, so "b"
  // and the final removal land there and the template's own stays.
  EXPECT_EQ(f.Format(e), "[INFO] 2024-05-06T07:08:09+08:00  : a=xb=y  %extends% hello\n");
}

TEST_F(FormatterTest, UtcPrintsZ) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(f.Format(At(0)), "[INFO] 2024-05-05T23:08:09Z  :  hello\n");
}

}  // namespace
