#include "formatter/entry.h"

#include <fmt/format.h>

#include <ctime>

namespace formatter {

std::string_view LevelName(int level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning",
                                                "info",  "debug", "trace"};
  if (level < 0 || level > 6) return "unknown";
  return kNames[level];
}

LocalTime ToLocal(Clock::time_point t) {
  LocalTime out;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long rem = static_cast<long>(ns % 1000000000);
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  out.nanos = static_cast<std::uint32_t>(rem);
  ::localtime_r(&secs, &out.tm);
  out.offsetSeconds = out.tm.tm_gmtoff;
  out.zone = out.tm.tm_zone != nullptr ? out.tm.tm_zone : "";
  return out;
}

std::string FormatRFC3339(Clock::time_point t, bool withFraction) {
  LocalTime lt = ToLocal(t);
  std::string s =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                  lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  if (withFraction && lt.nanos != 0) {
    std::string frac = fmt::format("{:09d}", lt.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += '.';
    s += frac;
  }
  if (lt.offsetSeconds == 0) {
    s += 'Z';
  } else {
    long off = lt.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    s += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return s;
}

}  // namespace formatter
