#pragma once
// The request multiplexer. Only the path decides: a pattern without a final
// "/" matches that path exactly, one with it matches the whole subtree, "/"
// catches everything else, and the most specific pattern wins. Unclean paths
// are redirected to their clean form, and a subtree's root without its final
// "/" to the root with it; both keep the query.
//
// Routes are added during set-up only; afterwards it is read concurrently.
#include <map>
#include <memory>
#include <string>

#include "server/http.h"

namespace server {

class ServeMux final : public Handler {
 public:
  void Handle(const std::string& pattern, std::shared_ptr<Handler> h);
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) override;

  // What a request for path would get: a handler, or a redirect target.
  struct Route {
    std::shared_ptr<Handler> handler;
    std::string redirect;  // path to redirect to, when not empty
  };
  Route Resolve(const std::string& path) const;

 private:
  std::map<std::string, std::shared_ptr<Handler>> exact_;
  std::map<std::string, std::shared_ptr<Handler>> subtree_;
};

// The clean form of a path: leading "/", no repeated "/", no "." or ".."
// segments, the final "/" kept.
std::string CleanPath(const std::string& p);

// Fills path (percent-decoded) and query from a request target in origin,
// absolute or asterisk form; false when it is malformed.
bool ParseTarget(std::string_view target, HttpRequest& r);

// Writes a 301 to target, keeping the query.
void Redirect(ResponseWriter& w, const HttpRequest& r, const std::string& path);

}  // namespace server
