/*
 * Converts between nanosecond counts and text like "1m30s". ParseDuration adds number-unit terms
 * into an unsigned total that may reach 2^63, so the most negative value still parses.
 * FormatDuration writes digits backwards from the end of a fixed buffer.
 */
#include "utils/duration.h"

#include <fmt/format.h>

#include <cstdint>

namespace utils {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
// A unit is found by exact match on the letters between numbers, and every micro spelling, "us"
// included, means 1000 ns.
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
};

std::string Quote(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Fail("invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", signed or not, may lack a unit; any other number without one fails below.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();

  // The total may reach 2^63 while parsing, because a negative total of 2^63 ns is the most
  // negative Duration; positive totals are checked against 2^63 - 1 at the end.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    std::uint64_t whole = 0;
    bool overflow = false;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kMax - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMax) overflow = true;
    }
    if (overflow) return invalid();
    bool hadWhole = i > 0;
    s.remove_prefix(i);
    // Fraction.
    std::uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits beyond what fits are still consumed but ignored, so extra digits lose
        // precision instead of failing the parse.
        if (frac <= (kMax - 1) / 10) {  // extra digits beyond precision are dropped
          frac = frac * 10 + static_cast<std::uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      hadFrac = j > 0;
      s.remove_prefix(j);
    }
    if (!hadWhole && !hadFrac) return invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    if (unitName.empty()) return Fail("missing unit in duration " + Quote(orig));
    const Unit* unit = nullptr;
    for (const auto& u : kUnits)
      if (u.name == unitName) unit = &u;
    if (unit == nullptr)
      return Fail("unknown unit " + Quote(unitName) + " in duration " + Quote(orig));
    // The product is checked before it is formed: "3000000h" is more than 2^63 ns and fails here.
    if (whole > kMax / unit->ns) return invalid();
    std::uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // The fraction is frac/scale of one unit: "1.25s" has frac 25 and scale 100, adding 25 *
      // (1e9 / 100) = 250000000 ns to the whole 1e9.
      v += static_cast<std::uint64_t>(static_cast<double>(frac) *
                                      (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Negating as -(total - 1) - 1 turns a total of 2^63 into the most negative Duration without
  // signed overflow.
  if (neg) return -static_cast<Duration>(total - 1) - 1;
  if (total > kMax - 1) return invalid();
  return static_cast<Duration>(total);
}

std::string FormatDuration(Duration d) {
  // Mirrors the reference notation: sub-second values use the largest fitting
  // unit with a fraction; larger values are h, m and s with a fractional second.
  char buf[32];
  int w = sizeof buf;
  // The magnitude is taken the same way, so the most negative value formats without overflow.
  std::uint64_t u =
      d < 0 ? static_cast<std::uint64_t>(-(d + 1)) + 1 : static_cast<std::uint64_t>(d);
  const bool neg = d < 0;

  // Writes prec fraction digits, dropping trailing zeros, and returns the value above them: 1500
  // ns with prec 3 writes ".5" and returns 1, which gives "1.5µs".
  auto fmtFrac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  // Below one second the largest fitting unit is used: 1500000 ns is milliseconds with prec 6,
  // which gives "1.5ms".
  if (u < static_cast<std::uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < static_cast<std::uint64_t>(kMicrosecond)) {
      buf[--w] = 'n';
    } else if (u < static_cast<std::uint64_t>(kMillisecond)) {
      prec = 3;
      buf[--w] = '\xB5';  // "µs" in UTF-8, written backwards
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

}  // namespace utils
