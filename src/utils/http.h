#pragma once
#include <string>

#include "utils/error.h"

namespace utils {

// Accepts only an absolute request URI whose scheme, compared without regard
// to case, is http or https.
[[nodiscard]] Result<> ValidateURI(const std::string& uri);

}  // namespace utils
