#pragma once
// Durations as a signed count of nanoseconds, written "300ms", "1m30s", "168h".
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

using Duration = std::int64_t;  // nanoseconds

constexpr Duration kNanosecond = 1;
constexpr Duration kMicrosecond = 1000 * kNanosecond;
constexpr Duration kMillisecond = 1000 * kMicrosecond;
constexpr Duration kSecond = 1000 * kMillisecond;
constexpr Duration kMinute = 60 * kSecond;
constexpr Duration kHour = 60 * kMinute;

// Parses an optional sign followed by one or more decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h), e.g. "-1.5h", "1m30s".
// "0" alone is accepted.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

// Writes a duration in the same notation: "1s", "1m30s", "1h0m0s", "1.5s", "500ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace utils
