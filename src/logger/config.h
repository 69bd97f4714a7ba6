#pragma once
#include <string>

#include "utils/duration.h"

namespace logger {

// The "log" section of the configuration file.
struct Config {
  std::string Level;           // "level"
  std::string LogPath;         // "log_path"
  std::string MaxSize;         // "max_size", read by ParseByteSize
  utils::Duration MaxAge = 0;  // "max_age"
};

}  // namespace logger
