/*
 * Turns levels into names and time points into local-time text for the log formatters. ToLocal
 * splits a point into whole seconds and nanoseconds, then breaks the seconds down with localtime_r
 * and records the zone's offset and abbreviation. FormatRFC3339 and FormatDateTime build their
 * text from that result through three local helpers, one each for date and clock, fraction and
 * offset.
 */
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

std::string_view LevelNameUpper(int level) {
  static constexpr std::string_view kNames[] = {"PANIC", "FATAL", "ERROR", "WARNING",
                                                "INFO",  "DEBUG", "TRACE"};
  if (level < 0 || level > 6) return "UNKNOWN";
  return kNames[level];
}

LocalTime ToLocal(Clock::time_point t) {
  LocalTime out;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long rem = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a point before the epoch leaves a negative remainder.
  // Borrowing one second keeps nanos within 0..999999999: -1.5 s becomes secs -2 and rem
  // 500000000.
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

namespace {

// Date and clock time, the two joined by sep.
std::string DateAndTime(const LocalTime& lt, char sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                     lt.tm.tm_mon + 1, lt.tm.tm_mday, sep, lt.tm.tm_hour, lt.tm.tm_min,
                     lt.tm.tm_sec);
}

// ".5", ".000123": the nanoseconds without trailing zeros; nothing for none.
std::string Fraction(std::uint32_t nanos) {
  if (nanos == 0) return {};
  std::string frac = fmt::format(".{:09d}", nanos);
  while (frac.back() == '0') frac.pop_back();
  return frac;
}

// "+08:00" with colon, "+0800" without.
std::string Offset(long off, bool colon) {
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // An offset of -19800 s gives sign '-', 05 hours and 30 minutes, so "-05:30", or "-0530" without
  // the colon.
  return fmt::format("{}{:02d}{}{:02d}", sign, off / 3600, colon ? ":" : "", (off / 60) % 60);
}

}  // namespace

std::string FormatRFC3339(Clock::time_point t, bool withFraction) {
  LocalTime lt = ToLocal(t);
  std::string s = DateAndTime(lt, 'T');
  if (withFraction) s += Fraction(lt.nanos);
  s += lt.offsetSeconds == 0 ? "Z" : Offset(lt.offsetSeconds, true);
  return s;
}

std::string FormatDateTime(Clock::time_point t) {
  LocalTime lt = ToLocal(t);
  return DateAndTime(lt, ' ') + Fraction(lt.nanos) + " " + Offset(lt.offsetSeconds, false) + " " +
         lt.zone;
}

}  // namespace formatter
