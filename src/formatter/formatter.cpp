#include "formatter/formatter.h"

#include <fmt/format.h>

#include <cctype>

namespace formatter {
namespace {

void ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

std::string TimeText(Clock::time_point t, const std::string& layout) {
  if (layout.empty()) return FormatRFC3339(t, true);
  LocalTime lt = ToLocal(t);
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, layout.c_str(), &lt.tm);
  return std::string(buf, n);
}

// "2006-01-02 15:04:05.999999999 -0700 MST"
std::string DateTimeField(Clock::time_point t) {
  LocalTime lt = ToLocal(t);
  std::string s =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900,
                  lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  if (lt.nanos != 0) {
    std::string frac = fmt::format("{:09d}", lt.nanos);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  long off = lt.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  s += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off / 60) % 60, lt.zone);
  return s;
}

// The text of a field, or nothing for the kinds the line format leaves out.
std::optional<std::string> FieldText(const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (auto* i = std::get_if<long>(&v)) return std::to_string(*i);
  if (auto* t = std::get_if<Clock::time_point>(&v)) return DateTimeField(*t);
  return std::nullopt;
}

}  // namespace

std::string Formatter::Format(const Entry& entry) {
  std::string out = LogFormat.empty() ? std::string(kDefaultLogFormat) : LogFormat;
  ReplaceFirst(out, "%time%", TimeText(entry.time, TimestampFormat));
  ReplaceFirst(out, "%message%", entry.message);
  std::string level(LevelName(entry.level));
  for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ReplaceFirst(out, "%levelname%", level);
  if (entry.caller) {
    ReplaceFirst(out, "%lineno%", std::to_string(entry.caller->line));
    ReplaceFirst(out, "%filename%", entry.caller->file);
  } else {
    ReplaceFirst(out, "[%filename%:%lineno%]", "");
  }
  for (const auto& [key, value] : entry.fields) {
    if (auto text = FieldText(value))
      ReplaceFirst(out, "%extends%", key + "=" + *text + " %extends%");
  }
  ReplaceFirst(out, "%extends%", "");
  return out;
}

}  // namespace formatter
