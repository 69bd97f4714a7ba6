#include "server/http.h"

#include <strings.h>

namespace server {

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

void ResponseWriter::SetHeader(std::string name, std::string value) {
  DelHeader(name);
  headers_.emplace_back(std::move(name), std::move(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) {
    return h.first.size() == name.size() &&
           ::strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

void HttpError(ResponseWriter& w, std::string_view text, int status) {
  w.DelHeader("Content-Encoding");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace server
