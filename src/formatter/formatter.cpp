/*
 * Fills the log line template from an entry by replacing the first occurrence of each placeholder.
 * Level, time and message always go in. Without a caller, the whole bracketed file-and-line part
 * is removed. Each printable field is written in front of a fresh %extends% marker so the next
 * field follows it, and the last marker is then dropped.
 */
#include "formatter/formatter.h"

#include <fmt/format.h>

namespace formatter {
namespace {

void ReplaceFirst(std::string& s, std::string_view what, std::string_view with) {
  auto pos = s.find(what);
  if (pos != std::string::npos) s.replace(pos, what.size(), with);
}

// The text of a field, or nothing for the kinds the line format leaves out.
std::optional<std::string> FieldText(const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (auto* i = std::get_if<long>(&v)) return std::to_string(*i);
  if (auto* t = std::get_if<Clock::time_point>(&v)) return FormatDateTime(*t);
  // Empty, double, int32 and error values give nothing and are left out of the line.
  return std::nullopt;
}

}  // namespace

std::string Formatter::Format(const Entry& entry) {
  std::string out(kLogFormat);
  ReplaceFirst(out, "%time%", FormatRFC3339(entry.time, true));
  ReplaceFirst(out, "%message%", entry.message);
  ReplaceFirst(out, "%levelname%", LevelNameUpper(entry.level));
  if (entry.caller) {
    ReplaceFirst(out, "%lineno%", std::to_string(entry.caller->line));
    ReplaceFirst(out, "%filename%", entry.caller->file);
  } else {
    ReplaceFirst(out, "[%filename%:%lineno%]", "");
  }
  // Fields come in the map's key order: a=1 and b=x yield "a=1 b=x " before the message.
  for (const auto& [key, value] : entry.fields) {
    if (auto text = FieldText(value))
      ReplaceFirst(out, "%extends%", key + "=" + *text + " %extends%");
  }
  ReplaceFirst(out, "%extends%", "");
  return out;
}

}  // namespace formatter
