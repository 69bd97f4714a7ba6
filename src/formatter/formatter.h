#pragma once
// The log file's line format: a template with named placeholders, filled in
// from an entry by plain substitution of each placeholder's first occurrence.
#include <string>

#include "formatter/entry.h"

namespace formatter {

inline constexpr std::string_view kDefaultLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Stateless; safe to share between threads.
class Formatter final : public EntryFormatter {
 public:
  // Empty means the default: RFC 3339 with a fraction. Otherwise a strftime
  // layout applied to the local time.
  std::string TimestampFormat;
  // Empty means kDefaultLogFormat.
  std::string LogFormat;

  std::string Format(const Entry& entry) override;
};

}  // namespace formatter
