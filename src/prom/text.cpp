#include "prom/encode.h"
#include "prom/number.h"

namespace prom {
namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  // Runs of plain bytes go in whole; most texts have nothing to escape.
  std::size_t from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' && c != '\n' && !(quotes && c == '"')) continue;
    out.append(s.data() + from, i - from);
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

// Bytes s takes escaped, at most (every byte that may be escaped counted
// twice).
std::size_t EscapedSize(std::string_view s) {
  std::size_t n = s.size();
  for (char c : s) n += c == '\\' || c == '\n' || c == '"';
  return n;
}

// An upper bound of what EncodeText appends, so that the answer is made in
// one allocation instead of a copy at every doubling.
std::size_t TextSize(const std::vector<Family>& families) {
  constexpr std::size_t kValue = 32;  // the longest number AppendFloat writes, and the blank
  std::size_t n = 0;
  for (const auto& f : families) {
    n += 2 * f.name.size() + EscapedSize(f.help) + 32;
    for (const auto& m : f.series) {
      n += f.name.size() + kValue + 3;
      for (const auto& l : m.labels) n += l.name.size() + EscapedSize(l.value) + 4;
    }
  }
  return n;
}

}  // namespace

void EncodeText(std::string& out, const std::vector<Family>& families) {
  out.reserve(out.size() + TextSize(families));
  for (const auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE ";
    out += f.name;
    out += f.type == MetricType::Counter ? " counter\n" : " gauge\n";
    for (const auto& m : f.series) {
      out += f.name;
      if (!m.labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < m.labels.size(); ++i) {
          if (i > 0) out += ',';
          out += m.labels[i].name;
          out += "=\"";
          AppendEscaped(out, m.labels[i].value, true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      AppendFloat(out, m.value);
      out += '\n';
    }
  }
}

}  // namespace prom
