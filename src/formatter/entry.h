#pragma once
// One log entry as the levelled logger hands it to a formatter.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "utils/error.h"

namespace formatter {

// Most severe first; an entry passes a threshold when its number is lower or equal.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic" … "trace", or "unknown" for any other number.
std::string_view LevelName(int level);
// The same in capitals: "PANIC" … "TRACE", "UNKNOWN".
std::string_view LevelNameUpper(int level);

using Clock = std::chrono::system_clock;

// Field values by kind. Only text, truth values and native integers are
// rendered by the line formatter; the other kinds exist so callers can attach
// them and formatters can skip them.
using FieldValue = std::variant<std::monostate, std::string, bool, long, double, std::int32_t,
                                utils::Error, Clock::time_point>;
using Fields = std::map<std::string, FieldValue>;

struct Caller {
  std::string file;
  unsigned line = 0;
};

struct Entry {
  Clock::time_point time;
  int level = static_cast<int>(Level::Info);
  std::string message;
  Fields fields;
  std::optional<Caller> caller;
  int outputFd = -1;  // descriptor of the logger's output when it is a file, else -1
};

class EntryFormatter {
 public:
  virtual ~EntryFormatter() = default;
  virtual std::string Format(const Entry& entry) = 0;
};

// Broken-down local time of a point, with its zone.
struct LocalTime {
  std::tm tm{};
  long offsetSeconds = 0;
  std::uint32_t nanos = 0;
  std::string zone;
};
LocalTime ToLocal(Clock::time_point t);

// "2024-05-06T07:08:09" + optional ".fraction" (trailing zeros dropped) + "Z" or "+08:00".
std::string FormatRFC3339(Clock::time_point t, bool withFraction);
// "2024-05-06 07:08:09.5 +0800 CST": the fraction when there is one, the
// offset and the zone's abbreviation.
std::string FormatDateTime(Clock::time_point t);

}  // namespace formatter
