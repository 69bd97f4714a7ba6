#pragma once
// The log file's line format: a template with named placeholders, filled in
// from an entry by plain substitution of each placeholder's first occurrence.
#include <string>

#include "formatter/entry.h"

namespace formatter {

inline constexpr std::string_view kLogFormat =
    "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

// Stateless; safe to share between threads.
// The time is RFC 3339 with a fraction, in local time.
class Formatter final : public EntryFormatter {
 public:
  std::string Format(const Entry& entry) override;
};

}  // namespace formatter
