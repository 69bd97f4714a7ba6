#include <fmt/format.h>

#include "logger/log.h"
#include "server/server.h"

namespace server {

// JSON string with HTML-safe escaping: <, > and & and the line and paragraph
// separators become \u escapes, as the reference JSON writer does.
std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += fmt::format("\\u{:04x}", c);
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void Server::healthzHandler(ResponseWriter& w, const HttpRequest& r) {
  std::string message = fmt::format("{} is running normally.", getName());
  w.SetHeader("Content-Type", "application/json");
  // Serialising two texts cannot fail, so the 500 path of a failing encoder
  // has nothing to guard here.
  std::string body =
      "{\"status\":" + JsonString("ok") + ",\"message\":" + JsonString(message) + "}\n";
  w.OnWriteError([method = r.method, path = r.path](const std::string& err) {
    logger::Log().Log(logger::Level::Error, "Failed to write healthz response to client",
                      {{"method", method}, {"path", path}, {"error", utils::Error(err)}});
  });
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace server
