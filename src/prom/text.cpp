#include "prom/encode.h"
#include "prom/number.h"

namespace prom {
namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
}

}  // namespace

void EncodeText(std::string& out, const std::vector<Family>& families) {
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
