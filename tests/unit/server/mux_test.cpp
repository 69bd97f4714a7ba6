/*
 * Checks routing in server::ServeMux and the results of server::CleanPath. Handlers made by Named
 * write their own name, so the body shows which pattern matched. Serve reports the Location header
 * in place of the body when the mux redirects.
 */
#include "server/mux.h"

#include <gtest/gtest.h>

namespace {

using server::HttpRequest;
using server::ResponseWriter;

std::shared_ptr<server::Handler> Named(const std::string& name) {
  return std::make_shared<server::HandlerFunction>(
      [name](ResponseWriter& w, const HttpRequest&) { w.Write(name); });
}

// Returns the status and body, or 301 and the Location value, so redirect cases compare against
// the target path.
std::pair<int, std::string> Serve(server::ServeMux& mux, const std::string& path,
                                  const std::string& query = "") {
  HttpRequest r;
  r.method = "GET";
  r.path = path;
  r.query = query;
  ResponseWriter w;
  mux.ServeHTTP(w, r);
  if (w.Status() == 301) {
    for (const auto& [k, v] : w.Headers())
      if (k == "Location") return {301, v};
  }
  return {w.Status(), w.Body()};
}

// A pattern without a trailing slash matches only that exact path, so /metrics/ falls through to
// the root. A pattern ending in / matches its whole subtree, and the longest such pattern wins. A
// subtree root without its slash, and any path that cleaning changes, is redirected with the query
// kept. A path that cleaning leaves alone, such as /a b, is served as is.
TEST(ServeMux, MatchingAndRedirects) {
  server::ServeMux mux;
  mux.Handle("/healthz", Named("health"));
  mux.Handle("/metrics", Named("metrics"));
  mux.Handle("/", Named("root"));
  mux.Handle("/favicon.ico", Named("icon"));
  mux.Handle("/tree/", Named("tree"));
  mux.Handle("/tree/deeper/", Named("deeper"));
  struct Case {
    std::string path, query;
    int status;
    std::string result;
  } cases[] = {
      {"/metrics", "", 200, "metrics"},
      {"/healthz", "", 200, "health"},
      {"/metrics/", "", 200, "root"},
      {"/healthz/", "", 200, "root"},
      {"/", "", 200, "root"},
      {"/anything/else", "", 200, "root"},
      {"/favicon.ico", "", 200, "icon"},
      {"/tree/", "", 200, "tree"},
      {"/tree/x/y", "", 200, "tree"},
      {"/tree/deeper/z", "", 200, "deeper"},  // the most specific wins
      {"/tree", "", 301, "/tree/"},
      {"/tree", "a=1", 301, "/tree/?a=1"},
      {"//metrics", "", 301, "/metrics"},
      {"/a/../metrics", "q=2", 301, "/metrics?q=2"},
      {"/./healthz", "", 301, "/healthz"},
      {"/tree//x/", "", 301, "/tree/x/"},
      {"/..", "", 301, "/"},
      {"/a b", "", 200, "root"},
  };
  for (const auto& c : cases) {
    auto [status, result] = Serve(mux, c.path, c.query);
    EXPECT_EQ(status, c.status) << c.path;
    EXPECT_EQ(result, c.result) << c.path;
  }
}

TEST(ServeMux, MetricsPathWithFinalSlashIsASubtree) {
  server::ServeMux mux;
  mux.Handle("/stats/", Named("metrics"));
  mux.Handle("/", Named("root"));
  EXPECT_EQ(Serve(mux, "/stats/x").second, "metrics");
  EXPECT_EQ(Serve(mux, "/stats"), (std::pair<int, std::string>{301, "/stats/"}));
}

// With nothing registered there is no / catch-all, so any path gets a 404 with this exact body.
TEST(ServeMux, NothingRegisteredIs404) {
  server::ServeMux mux;
  EXPECT_EQ(Serve(mux, "/x"), (std::pair<int, std::string>{404, "404 page not found\n"}));
}

// CleanPath adds a leading slash, collapses repeated slashes, drops . elements and resolves ..
// without climbing above the root. A trailing slash is kept unless the last element was . or ..,
// so /a/b/.. gives /a.
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},         {"a", "/a"}, {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/a/b/..", "/a"}, {"//", "/"}, {"/a/.", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(server::CleanPath(c.in), c.want) << c.in;
}

}  // namespace
