#pragma once
// UTF-8 checks and repairs, shared by every reader of outside text.
#include <string>
#include <string_view>
#include <utility>

namespace utils {

bool IsValidUtf8(std::string_view s);

// Decodes the sequence at s[i]: the code point and its length, or length 0
// when it is not valid UTF-8.
std::pair<char32_t, int> DecodeRune(std::string_view s, std::size_t i);

// s with every byte that is not part of a valid sequence replaced by U+FFFD,
// as lenient readers do.
std::string ToValidUtf8(std::string_view s);

}  // namespace utils
