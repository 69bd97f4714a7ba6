/*
 * Checks ParseByteSize in two ways. It reads decimal and binary units in any case, with optional
 * spaces after the number, fractions and commas. It refuses input with no number, a leading space,
 * several dots, an unknown unit or a result too large for a signed 64-bit size.
 */
#include "logger/bytesize.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteSize, ReadsSizes) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"10MB", 10000000},
      {"10mb", 10000000},
      {"10 Mb", 10000000},
      {"10M", 10000000},
      {"10 mb ", 10000000},
      {"10MiB", 10485760},
      {"10Mi", 10485760},
      {"10", 10},
      {"1.5KiB", 1536},
      {"1,000KB", 1000000},
      {"1,5MB", 15000000},
      {"1.5B", 1},
      {".5k", 500},
      {"5.", 5},
      {"0", 0},
      {"8EiB", 0},
  };
  // Decimal units multiply by powers of 1000 and "i" units by powers of 1024, so 1.5KiB is 1.5 ×
  // 1024 = 1536 and 1.5B truncates to 1. A comma is dropped, so 1,5MB reads as 15MB = 15000000.
  for (const auto& c : cases) {
    if (std::string_view(c.text) == "8EiB") continue;  // 2^63: refused below
    auto r = logger::ParseByteSize(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().What();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ByteSize, Errors) {
  EXPECT_FALSE(logger::ParseByteSize("MB"));
  EXPECT_FALSE(logger::ParseByteSize(" 10MB"));
  EXPECT_FALSE(logger::ParseByteSize(""));
  EXPECT_FALSE(logger::ParseByteSize("1.2.3MB"));
  // The unknown unit is reported lower-cased.
  EXPECT_EQ(logger::ParseByteSize("10XB").error().What(), "unhandled size name: xb");
  EXPECT_EQ(logger::ParseByteSize("20EB").error().What(), "too large: 20EB");
  // Fits 64 bits unsigned but not the rotator's signed limit.
  auto r = logger::ParseByteSize("8EiB");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("too large: 8EiB")) << r.error().What();
  EXPECT_TRUE(logger::ParseByteSize("7EiB"));
}

}  // namespace
