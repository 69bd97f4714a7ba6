#pragma once
// Set-up of the process-wide logger.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "logger/file_rotator.h"
#include "logger/log.h"

namespace logger {

// Standard error, plain text without time, threshold info.
void InitDefaultLog();

// With a file: caller reporting on, the line Formatter with its defaults, and
// the file as the only output. Then the threshold from the level text
// ("info", "warn", "debug"; anything else is warning, with two warning lines).
void Init(std::shared_ptr<FileRotator> file, const std::string& level);

// Writes the text to standard output as it stands, then logs it at info level.
template <class... A>
void LogOutput(FormatAt<std::type_identity_t<const A&>...> f, const A&... args) {
  std::string text = fmt::format(f.text, args...);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // The entry names this call, inside LogOutput.
  Log().Log(Level::Info, text);
}

}  // namespace logger
