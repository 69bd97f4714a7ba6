#pragma once
#include <cstdint>
#include <string_view>

#include "utils/error.h"

namespace logger {

// Reads a size such as "10MB", "10 mb", "1.5KiB", "1,000KB" or "10" into bytes.
// Decimal (k, m, g, …) and binary (ki, mi, gi, …) units, any letter case.
// Sizes of 2^63 bytes or more do not fit the rotator's limit and are refused.
[[nodiscard]] utils::Result<std::int64_t> ParseByteSize(std::string_view text);

}  // namespace logger
