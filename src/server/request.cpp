/*
 * Builds the per-request record and writes a refusal; Fail writes an empty body when no Error was
 * set.
 */
#include "server/request.h"

namespace server {

void Request::Fail(int status) {
  Writer.SetHeader("Content-Type", "text/html");
  Writer.WriteHeader(status);
  Writer.Write(Error ? Error->What() : std::string());
}

Request NewRequest(const HttpRequest& r, ResponseWriter& w, std::vector<HandlerFunc> handlers) {
  return Request{r, w, std::nullopt, std::move(handlers)};
}

}  // namespace server
