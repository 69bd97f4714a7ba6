#pragma once
#include <string>

namespace utils {

// True when the status of the path can be read, false on any failure.
bool FileExists(const std::string& path);

}  // namespace utils
