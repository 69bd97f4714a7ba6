/*
 * Checks and repairs UTF-8 text. IsValidUtf8 answers short all-ASCII input with a plain byte scan
 * and hands anything else to simdjson. ToValidUtf8 walks the input with DecodeRune, copying each
 * valid sequence as it stands and writing U+FFFD for each byte that starts none.
 */
#include "utils/utf8.h"

#include <simdjson.h>

#include <algorithm>

namespace utils {

bool IsValidUtf8(std::string_view s) {
  // Label values and names are short and mostly ASCII: a plain look is
  // cheaper than the call.
  if (s.size() <= 64 && std::none_of(s.begin(), s.end(),
                                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return true;
  return simdjson::validate_utf8(s.data(), s.size());
}

std::pair<char32_t, int> DecodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[k]) & 0x3F);
  };
  if (b0 < 0x80) return {b0, 1};
  // Lead bytes C0 and C1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) return {((b0 & 0x1FU) << 6) | at(i + 1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t r = ((b0 & 0x0FU) << 12) | (at(i + 1) << 6) | at(i + 2);
    // Overlong forms and surrogates are refused: E0 80 80 decodes to 0 and ED A0 80 to U+D800, so
    // both give length 0.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t r = ((b0 & 0x07U) << 18) | (at(i + 1) << 12) | (at(i + 2) << 6) | at(i + 3);
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + simdjson::SIMDJSON_PADDING);  // ready for an in-place parse
  for (std::size_t i = 0; i < s.size();) {
    auto [rune, len] = DecodeRune(s, i);
    // One replacement per byte: a truncated "\xE2\x82" gives two U+FFFD, since the lone second
    // byte starts nothing either.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, static_cast<std::size_t>(len)));
    i += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace utils
