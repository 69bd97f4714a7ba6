/*
 * Covers the health handler of server::Server, version defaulting in NewServer, the check on
 * configurable metrics paths, and the middleware chain run by Admit.
 */
#include <gtest/gtest.h>

#include <thread>

#include "server/server.h"

namespace {

// The method is not checked: GET, POST and HEAD all get the same 200 JSON body built from the
// server's name, with a single Content-Type header.
TEST(Healthz, BodyByteForByte) {
  for (const char* method : {"GET", "POST", "HEAD"}) {
    server::Server s("velkor", "1.0.0");
    server::HttpRequest r;
    r.method = method;
    r.path = "/healthz";
    server::ResponseWriter w;
    s.healthzHandler(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "{\"status\":\"ok\",\"message\":\"velkor is running normally.\"}\n");
    ASSERT_EQ(w.Headers().size(), 1u);
    EXPECT_EQ(w.Headers()[0],
              (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  }
}

TEST(Healthz, HtmlSafeEscaping) {
  server::Server s("a<b>&c\xE2\x80\xA8\xE2\x80\xA9\"q\"", "1");
  server::HttpRequest r;
  server::ResponseWriter w;
  s.healthzHandler(w, r);
  EXPECT_EQ(w.Body(),
            "{\"status\":\"ok\",\"message\":\"a\\u003cb\\u003e\\u0026c\\u2028\\u2029\\\"q\\\" is "
            "running normally.\"}\n");
}

TEST(Server, VersionDefaultsWhenEmpty) {
  EXPECT_EQ(server::NewServer("velkor", "")->Version, "1.0.0");
  EXPECT_EQ(server::NewServer("velkor", "2.3.4")->Version, "2.3.4");
}

// A metrics path must start with a single slash and may not be the root, /healthz, /favicon.ico,
// /probe or /probe/. It is refused if it holds braces, a space, a method prefix, a query, a
// fragment or a percent sign, or if path cleaning would change it. A trailing slash is allowed.
TEST(Server, MetricsPathsThatCannotBeRoutes) {
  for (const char* bad :
       {"", "metrics", "/", "/healthz", "/favicon.ico", "/probe", "/probe/", "/a{b}", "/a b",
        "GET /x", "//metrics", "/metrics/.", "/a/../m", "/m?x=1", "/m#top", "/m%20x"})
    EXPECT_TRUE(server::InvalidMetricsPath(bad)) << bad;
  for (const char* ok : {"/metrics", "/stats/", "/a/b"})
    EXPECT_FALSE(server::InvalidMetricsPath(ok)) << ok;
}

// The first middleware sets an error and fails with 418. Admit then returns false, the second
// middleware never runs, and the error text is written as a text/html body.
TEST(Server, MiddlewareThatRefusesStopsTheChain) {
  auto s = server::NewServer("velkor", "1");
  int second = 0;
  s->Use({[](server::Request& r) {
            r.Error = utils::Error("no");
            r.Fail(418);
          },
          [&](server::Request&) { ++second; }});
  server::HttpRequest req;
  server::ResponseWriter w;
  EXPECT_FALSE(s->Admit(w, req));  // refused: nothing left to gather
  EXPECT_EQ(second, 0);
  EXPECT_EQ(w.Status(), 418);
  EXPECT_EQ(w.Body(), "no");
  EXPECT_EQ(w.Headers()[0], (std::pair<std::string, std::string>{"Content-Type", "text/html"}));
}

}  // namespace
