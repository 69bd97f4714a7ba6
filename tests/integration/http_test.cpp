// The HTTP front end through the running binary.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "exporter.h"

namespace {

using namespace support;

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    exporter_ = new Exporter(*dir_);
  }
  static void TearDownTestSuite() {
    exporter_->Stop();
    delete exporter_;
    delete dir_;
  }
  static int port() { return exporter_->port(); }
  static TempDir* dir_;
  static Exporter* exporter_;
};
TempDir* HttpTest::dir_ = nullptr;
Exporter* HttpTest::exporter_ = nullptr;

TEST_F(HttpTest, RoutesAndRedirects) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // for 301
  } cases[] = {
      {"GET", "/metrics", 200, ""},
      {"POST", "/metrics", 200, ""},
      {"GET", "/healthz", 200, ""},
      {"GET", "/", 200, ""},
      {"GET", "/?x=1", 200, ""},
      {"GET", "/favicon.ico", 200, ""},
      {"GET", "/metrics/", 404, ""},
      {"GET", "/healthz/", 404, ""},
      {"GET", "/nothing", 404, ""},
      {"GET", "//metrics", 301, "/metrics"},
      {"GET", "/a/../healthz?q=1", 301, "/healthz?q=1"},
      {"DELETE", "/./metrics", 301, "/metrics"},
      {"GET", "/metr%69cs", 200, ""},
      // A backslash would turn the redirect into another host for a browser.
      {"GET", "/./\\evil.example", 301, "/%5Cevil.example"},
  };
  for (const auto& c : cases) {
    auto r = Http(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (c.status == 301) {
      EXPECT_EQ(r.headers["location"], c.location) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    }
  }
}

// The redirect page carries the target escaped for HTML, the raw query
// included.
TEST_F(HttpTest, RedirectPageEscapesItsTarget) {
  auto r = Http(port(), "GET", "//x?\"><script>alert(1)</script>");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.body.find("<script>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("&#34;&gt;&lt;script&gt;"), std::string::npos) << r.body;
}

TEST_F(HttpTest, HeadGetsHeadersWithoutBody) {
  auto r = Http(port(), "HEAD", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], "56");
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpTest, MetricsHeadersByNegotiation) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string contentType, encoding;
  } cases[] = {
      {{}, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores", ""},
      {{{"Accept-Encoding", "gzip"}},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores",
       "gzip"},
      {{{"Accept-Encoding", "*"}},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores",
       ""},
      {{{"Accept", "application/openmetrics-text"}},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores",
       ""},
      {{{"Accept", "text/plain;escaping=allow-utf-8"}},
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8",
       ""},
      {{{"Accept",
         "application/"
         "vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
         "text/plain;version=0.0.4;q=0.3"}},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; "
       "escaping=underscores",
       ""},
  };
  for (const auto& c : cases) {
    auto r = Get(port(), "/metrics", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], c.contentType);
    EXPECT_EQ(r.headers.count("content-encoding") ? r.headers["content-encoding"] : "", c.encoding);
  }
}

TEST_F(HttpTest, MalformedAndOversizedRequests) {
  std::string bad = RawExchange(port(), "NOT A REQUEST\r\n\r\n");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
  std::string big = RawExchange(
      port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(big.starts_with("HTTP/1.1 431 ")) << big.substr(0, 100);
  std::string badEscape = RawExchange(port(), "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(badEscape.starts_with("HTTP/1.1 400 ")) << badEscape;
  // A body of an unknown length (its last coding not chunked) and an
  // HTTP/1.1 request without Host: 400 and closed, so what follows is never
  // taken for a request of its own.
  const std::string next = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const std::string head :
       {"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
        "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
        "GET /healthz HTTP/1.1\r\n\r\n"}) {
    std::string got = RawExchange(port(), head + next);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << head << got;
    EXPECT_EQ(got.find("200 OK"), std::string::npos) << head << got;
  }
  std::string chunked = RawExchange(port(),
                                    "POST /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 200 ")) << chunked;
  // Still serving.
  EXPECT_EQ(Get(port(), "/healthz").status, 200);
}

TEST_F(HttpTest, KeepAliveAndHttp10) {
  std::string two =
      RawExchange(port(),
                  "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\n"
                  "Connection: close\r\n\r\n");
  std::size_t n = 0;
  for (auto pos = two.find("HTTP/1.1 200"); pos != std::string::npos;
       pos = two.find("HTTP/1.1 200", pos + 1))
    ++n;
  EXPECT_EQ(n, 2u) << two;
  std::string old = RawExchange(port(), "GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.starts_with("HTTP/1.0 200 OK\r\n")) << old;
}

TEST_F(HttpTest, LandingPageAndFavicon) {
  auto page = Get(port(), "/");
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=UTF-8");
  EXPECT_NE(page.body.find("<a href=\"/metrics\">Metrics</a>"), std::string::npos);
  auto icon = Get(port(), "/favicon.ico");
  EXPECT_EQ(icon.headers["content-type"], "image/x-icon");
  EXPECT_EQ(icon.body.size(), 4286u);
  auto health = Get(port(), "/healthz");
  EXPECT_EQ(health.headers["content-type"], "application/json");
  EXPECT_EQ(health.body, "{\"status\":\"ok\",\"message\":\"velkor is running normally.\"}\n");
}

TEST(HttpSetup, MetricsPathThatCannotBeARoute) {
  TempDir dir;
  ExporterOptions o;
  o.metricsPath = "/healthz";
  o.waitReady = false;
  Exporter e(dir, o);
  EXPECT_EQ(e.process().Wait(), 1);
  EXPECT_NE(e.Stderr().find("invalid metricsPath \"/healthz\""), std::string::npos) << e.Stderr();
}

TEST(HttpSetup, MetricsPathWithFinalSlash) {
  TempDir dir;
  ExporterOptions o;
  o.metricsPath = "/stats/";
  Exporter e(dir, o);
  EXPECT_EQ(Get(e.port(), "/stats/anything").headers["content-type"],
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  auto r = Get(e.port(), "/stats?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/stats/?x=1");
  e.Stop();
}

}  // namespace
