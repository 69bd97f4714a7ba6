/*
 * Tests parsing and printing of Duration, a signed count of nanoseconds written as numbers that
 * each carry a unit. Parsing must accept fractions, signs and chained units up to INT64_MAX, and
 * reject any other text with an error that names the fault.
 */
#include "utils/duration.h"

#include <gtest/gtest.h>

namespace {

using namespace utils;

TEST(Duration, ParsesTheNotation) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0},
      {"1s", kSecond},
      {"300ms", 300 * kMillisecond},
      {"1m30s", 90 * kSecond},
      {"168h", 168 * kHour},
      {"1.5h", 90 * kMinute},
      {"-2s", -2 * kSecond},
      {"+5us", 5 * kMicrosecond},
      {"5\xC2\xB5s", 5 * kMicrosecond},
      {"10ns", 10},
      {".5s", 500 * kMillisecond},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  // The streamed d.error() is evaluated only when the assertion fails, so the error is never read
  // from a successful result.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().What();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Duration, RefusesMalformedText) {
  for (const char* text :
       {"", "s", "1", "10x", "1.s.", "--1s", "1s2", "2562047h47m16.854775808s", "abc", " 1s"}) {
    // Each text breaks the notation once, for example a number with no unit, a doubled sign, a
    // leading space, or one nanosecond past the INT64_MAX case above.
    EXPECT_FALSE(ParseDuration(text)) << '"' << text << '"';
  }
  EXPECT_EQ(ParseDuration("10x").error().What(), "unknown unit \"x\" in duration \"10x\"");
}

TEST(Duration, PrintsLikeTheReference) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {kSecond, "1s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {1500 * kMillisecond, "1.5s"},
      {500 * kMillisecond, "500ms"},
      {1500, "1.5\xC2\xB5s"},
      {7, "7ns"},
      {-kSecond, "-1s"},
      {168 * kHour, "168h0m0s"},
  };
  // A Duration of 3600 seconds prints as 1h0m0s, and 500 ms keeps a millisecond unit.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
