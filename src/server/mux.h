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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace server {

class ServeMux final : public Handler {
 public:
  void Handle(const std::string& pattern, std::shared_ptr<Handler> h);
  // A route whose Serve runs on the blocking pool (see BlockingHandler).
  void HandleBlocking(const std::string& pattern, std::shared_ptr<BlockingHandler> h);
  // Answers on the calling thread, blocking routes included.
  void ServeHTTP(ResponseWriter& w, const HttpRequest& r) override;

  // What a request for path would get: a handler, or a redirect target.
  struct Route {
    std::shared_ptr<Handler> handler;
    BlockingHandler* blocking = nullptr;  // the same handler, when it was registered blocking
    std::string redirect;                 // path to redirect to, when not empty
  };
  Route Resolve(const std::string& path) const;
  // Resolve, with the redirect or the 404 already written when there is no
  // handler to call.
  Route Dispatch(ResponseWriter& w, const HttpRequest& r) const;

 private:
  struct Entry {
    std::shared_ptr<Handler> handler;
    BlockingHandler* blocking = nullptr;
  };
  void add(const std::string& pattern, Entry e);
  std::map<std::string, Entry> exact_;
  std::map<std::string, Entry> subtree_;
};

// The clean form of a path: leading "/", no repeated "/", no "." or ".."
// segments, the final "/" kept.
std::string CleanPath(const std::string& p);

// Fills path (percent-decoded) and query from a request target in origin,
// absolute or asterisk form; false when it is malformed.
bool ParseTarget(std::string_view target, HttpRequest& r);

// The values of key in a query, in order, percent-decoded ("+" a blank);
// nothing when the query is malformed (a bad escape, or a ";" in a pair).
std::optional<std::vector<std::string>> QueryValues(std::string_view query, std::string_view key);

// Writes a 301 to target, keeping the query.
void Redirect(ResponseWriter& w, const HttpRequest& r, const std::string& path);

}  // namespace server
