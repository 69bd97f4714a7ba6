/*
 * Writes a double as the text format expects: special values by name, small whole numbers
 * directly, and everything else by taking the shortest scientific digits from to_chars and laying
 * them out plain or with an exponent of at least two digits.
 */
#include "prom/number.h"

#include <charconv>
#include <cmath>

namespace prom {

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Whole numbers below a million, most of what is counted, are their own
  // shortest form ("-0" is not: it goes the long way).
  if (std::fabs(v) < 1e6 && v == std::trunc(v) && (v != 0 || !std::signbit(v))) {
    // Below 1e6 a whole number fits in seven characters with its sign, so eight bytes and the
    // int32 cast suffice.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(v));
    out.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde±XX".
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(r.ptr - sci));
  bool neg = false;
  if (s.front() == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (neg) out += '-';
  // Worked: 1234567.5 gives digits 12345675 and exp 6, so "1.2345675e+06"; 0.00012 gives exp -4
  // and stays plain as "0.00012".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // Worked: 12.5 gives digits 125, exp 1 and intLen 2, so "12.5"; 1.5 times ten to the fourth
  // gives digits 15 and intLen 5, so "15000".
  auto intLen = static_cast<std::size_t>(exp + 1);
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen);
  }
}

}  // namespace prom
