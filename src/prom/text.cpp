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
    out += f.name();
    out += ' ';
    AppendEscaped(out, f.help(), false);
    out += "\n# TYPE ";
    out += f.name();
    out += f.type() == io::prometheus::client::COUNTER ? " counter\n" : " gauge\n";
    for (const auto& m : f.metric()) {
      out += f.name();
      if (m.label_size() > 0) {
        out += '{';
        for (int i = 0; i < m.label_size(); ++i) {
          if (i > 0) out += ',';
          out += m.label(i).name();
          out += "=\"";
          AppendEscaped(out, m.label(i).value(), true);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      AppendFloat(out, m.has_counter() ? m.counter().value() : m.gauge().value());
      out += '\n';
    }
  }
}

}  // namespace prom
