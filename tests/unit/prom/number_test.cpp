/*
 * Pins the decimal form written by prom::AppendFloat. It uses the shortest digits that read back
 * as the same double and writes +Inf, -Inf and NaN, keeping the sign on negative zero. It switches
 * to exponent form, with at least two exponent digits, once the decimal exponent reaches six (or
 * more when the digits need it) or drops below minus four.
 */
#include "prom/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The literal 9007199254740993 is not representable and rounds to 9007199254740992, which is what
// gets printed. 999999.5 stays plain because its seven digits push the switch point past its
// exponent of five.
TEST(Number, WritesLikeTheReferenceClient) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {25, "25"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {1e-5, "1e-05"},
      {-1.5, "-1.5"},
      {-999999, "-999999"},
      {-1e6, "-1e+06"},
      {999999.5, "999999.5"},
      {0.1, "0.1"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    prom::AppendFloat(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

}  // namespace
