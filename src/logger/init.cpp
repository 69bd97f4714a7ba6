/*
 * Configures the process-wide logger: InitDefaultLog gives unstamped text on standard error at
 * info, while Init with a rotating file first switches the formatter, caller reporting and output
 * to that file, then sets the threshold from the level text.
 */
#include "logger/init.h"

#include <algorithm>
#include <cctype>

#include "formatter/formatter.h"
#include "logger/text_formatter.h"

namespace logger {

void InitDefaultLog() {
  Init(nullptr, "info");
  Log().SetFormatter(std::make_unique<TextFormatter>(/*disableTimestamp=*/true));
}

void Init(std::shared_ptr<FileRotator> file, const std::string& level) {
  Logger& log = Log();
  if (file) {
    log.SetReportCaller(true);
    log.SetFormatter(std::make_unique<formatter::Formatter>());
    log.SetOutput(std::move(file));
  }
  // Matching ignores case, so "DEBUG" or "Info" are accepted.
  std::string lower = level;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (lower == "info") {
    log.SetLevel(Level::Info);
  } else if (lower == "warn") {
    log.SetLevel(Level::Warning);
  } else if (lower == "debug") {
    log.SetLevel(Level::Debug);
  } else {
    log.SetLevel(Level::Warning);
    log.Warnf("unknown log level: {}, use default level: warn", lower);
    log.Warn("support level is [debug,info,warn]");
  }
}

}  // namespace logger
