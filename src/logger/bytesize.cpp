/*
 * Converts a size written as a number with an optional unit into a count of bytes. ParseByteSize
 * takes the leading run of digits, points and commas, drops the commas, and checks and parses the
 * rest as a double. It then trims and lowercases the remaining text and looks it up in kUnits. The
 * product of number and factor must stay below 2^63.
 */
#include "logger/bytesize.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

namespace logger {
namespace {

struct Unit {
  std::string_view name;
  double factor;
};
// Plain letters and "b" forms scale by powers of ten, "i" forms by powers of two; the empty name
// lets a bare number count as bytes.
constexpr Unit kUnits[] = {
    {"", 1},         {"b", 1},        {"k", 1e3},      {"kb", 1e3},     {"ki", 0x1p10},
    {"kib", 0x1p10}, {"m", 1e6},      {"mb", 1e6},     {"mi", 0x1p20},  {"mib", 0x1p20},
    {"g", 1e9},      {"gb", 1e9},     {"gi", 0x1p30},  {"gib", 0x1p30}, {"t", 1e12},
    {"tb", 1e12},    {"ti", 0x1p40},  {"tib", 0x1p40}, {"p", 1e15},     {"pb", 1e15},
    {"pi", 0x1p50},  {"pib", 0x1p50}, {"e", 1e18},     {"eb", 1e18},    {"ei", 0x1p60},
    {"eib", 0x1p60},
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

utils::Result<std::int64_t> ParseByteSize(std::string_view text) {
  std::size_t end = 0;
  // The scan stops at the first other character, so "10 mb" splits into "10" and " mb".
  while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                               text[end] == '.' || text[end] == ','))
    ++end;
  std::string number;
  for (char c : text.substr(0, end))
    if (c != ',') number += c;

  // Digits with at most one point, which may stand first or last.
  const bool wellFormed = std::count(number.begin(), number.end(), '.') <= 1 &&
                          std::any_of(number.begin(), number.end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c));
                          });
  if (!wellFormed)
    return utils::Fail(fmt::format("invalid size number \"{}\" in \"{}\"", number, text));
  double value = 0;
  // A leading point gets a zero in front, so ".5" is parsed as "0.5".
  std::string parseable = number.front() == '.' ? "0" + number : number;
  auto [ptr, ec] = std::from_chars(parseable.data(), parseable.data() + parseable.size(), value);
  // A parse that does not consume the whole number is refused as well.
  if (ec != std::errc() || ptr != parseable.data() + parseable.size())
    return utils::Fail(fmt::format("invalid size number \"{}\" in \"{}\"", number, text));

  std::string_view rest = text.substr(end);
  while (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsSpace(rest.back())) rest.remove_suffix(1);
  std::string unit(rest);
  std::transform(unit.begin(), unit.end(), unit.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = std::find_if(std::begin(kUnits), std::end(kUnits),
                         [&](const Unit& u) { return u.name == unit; });
  if (it == std::end(kUnits)) return utils::Fail(fmt::format("unhandled size name: {}", unit));

  // "1.5KiB" gives 1.5 × 1024 = 1536 bytes; "1,000KB" gives 1000 × 1000 = 1000000.
  double bytes = value * it->factor;
  if (bytes >= 0x1p64) return utils::Fail(fmt::format("too large: {}", text));
  // The rotator keeps its limit as a signed 64-bit count.
  if (bytes >= 0x1p63)
    return utils::Fail(fmt::format("too large: {} (the limit is 9223372036854775807 bytes)", text));
  // The cast drops any fraction, so "1.5b" becomes 1 byte.
  return static_cast<std::int64_t>(bytes);
}

}  // namespace logger
