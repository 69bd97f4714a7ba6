#pragma once
// The plain text format of standard error: key=value pairs, or a coloured
// line when the output is a terminal (decided once, at the first line).
#include <string>

#include "formatter/entry.h"

namespace logger {

// Used under its logger's lock; not for sharing between loggers.
class TextFormatter final : public formatter::EntryFormatter {
 public:
  explicit TextFormatter(bool disableTimestamp = false) : disableTimestamp_(disableTimestamp) {}
  std::string Format(const formatter::Entry& entry) override;

 private:
  bool disableTimestamp_;
  int coloured_ = -1;  // -1 undecided, 0 key=value, 1 coloured
};

// A value as the key=value rendering writes it: bare when made only of
// letters, digits and -._/@^+, else quoted with backslash escapes.
std::string QuoteValue(std::string_view value);

}  // namespace logger
