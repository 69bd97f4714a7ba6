#pragma once
// The per-request record of the metrics path and its middleware functions.
#include <functional>
#include <optional>
#include <vector>

#include "server/http.h"
#include "utils/error.h"

namespace server {

struct Request;
// Lets a request pass by leaving Error empty; refuses it by setting Error and
// writing the whole answer, as a rule through Fail.
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const HttpRequest& Incoming;  // the incoming HTTP request
  ResponseWriter& Writer;       // its response writer
  std::optional<utils::Error> Error;
  std::vector<HandlerFunc> handlers;  // the middleware list as it stood on arrival

  // "Content-Type: text/html", the status, and Error's text as the whole body.
  void Fail(int status);
};

Request NewRequest(const HttpRequest& r, ResponseWriter& w, std::vector<HandlerFunc> handlers);

}  // namespace server
