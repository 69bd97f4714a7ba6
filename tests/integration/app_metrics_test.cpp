// The application's own metrics, kept by a real uWSGI's metrics subsystem
// across its workers: exact counts whichever worker served, by default names
// and through a mapping, and a real Prometheus that sums them by page.
#include <gtest/gtest.h>

#include <regex>

#include "exporter.h"

namespace {

using namespace support;

TEST(AppMetrics, ExactAcrossWorkersAndSummedByPrometheus) {
  TempDir dir;
  Uwsgi app(
      dir.path(), "app",
      {.processes = 4,
       .extraArgs = {"--enable-metrics", "--metric", "name=myapp.views.home.hits,type=counter",
                     "--metric", "name=myapp.views.about.hits,type=counter", "--metric",
                     "name=myapp.queue.depth,type=gauge"}});
  app.Request("/page/home", 7);
  app.Request("/page/about", 3);
  app.Request("/depth?12");
  WriteFile(
      dir / "mapped.yml",
      "app_metric_mappings:\n  - match: myapp.views.*.hits\n    name: myapp_page_views_total\n"
      "    labels: {page: \"$1\"}\n    help: Page views, by page.\n");

  // By default names.
  {
    ExporterOptions o = WithSockets({{"app", app.statsAddress()}});
    o.extraYaml = "app_metrics: true\n";
    Exporter e(dir, o);
    auto text = Get(e.port(), "/metrics").body;
    auto s = Series(text);
    EXPECT_EQ(s["myapp_views_home_hits_total{domain=\"app\"}"], 7) << text;
    EXPECT_EQ(s["myapp_views_about_hits_total{domain=\"app\"}"], 3);
    EXPECT_EQ(s["myapp_queue_depth{domain=\"app\"}"], 12);
    EXPECT_EQ(text.find("core_"), std::string::npos);  // uWSGI's own metrics stay out
    ExpectPromtoolAccepts(dir, text);
    EXPECT_EQ(e.Stop(), 0);
  }
  // Switched off, the metrics key stays unread.
  {
    Exporter e(dir, Sockets{{"app", app.statsAddress()}});
    EXPECT_EQ(Get(e.port(), "/metrics").body.find("myapp"), std::string::npos);
    EXPECT_EQ(e.Stop(), 0);
  }
  // Through a mapping with a label, scraped by a real Prometheus.
  ExporterOptions o = WithSockets({{"app", app.statsAddress()}});
  o.extraYaml = "app_metrics: true\n" + ReadFile(dir / "mapped.yml");
  Exporter e(dir, o);
  auto s = Series(Get(e.port(), "/metrics").body);
  EXPECT_EQ(s["myapp_page_views_total{domain=\"app\",page=\"home\"}"], 7);
  EXPECT_EQ(s["myapp_page_views_total{domain=\"app\",page=\"about\"}"], 3);
  int promPort = FreePort();
  WriteFile(dir / "prometheus.yml",
            "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: uwsgi\n"
            "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(e.port()) + "']\n");
  Process prom({"prometheus", "--config.file=" + dir / "prometheus.yml",
                "--storage.tsdb.path=" + dir / "data",
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               dir.path(), dir / "prom.out", dir / "prom.err");
  auto query = [&](const std::string& q) { return Get(promPort, "/api/v1/query?query=" + q).body; };
  // sum by (page) (myapp_page_views_total), and its rate once traffic moves.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto r = query("sum%20by%20(page)%20(myapp_page_views_total)");
        return r.find("{\"page\":\"home\"},\"value\":[") != std::string::npos &&
               r.find("\"7\"]") != std::string::npos && r.find("\"3\"]") != std::string::npos;
      },
      60s))
      << query("sum%20by%20(page)%20(myapp_page_views_total)") << ReadFile(dir / "prom.err");
  app.Request("/page/home", 20);
  EXPECT_TRUE(WaitFor(
      [&] {
        auto r = query("sum%20by%20(page)%20(rate(myapp_page_views_total%5B1m%5D))");
        static const std::regex home(
            R"(\{"page":"home"\},"value":\[[0-9.]+,"([1-9]|0\.[0-9]*[1-9]))");
        return std::regex_search(r, home);
      },
      60s))
      << query("sum%20by%20(page)%20(rate(myapp_page_views_total%5B1m%5D))");
  prom.Signal(SIGTERM);
  prom.Wait(20s);
  EXPECT_EQ(e.Stop(), 0);
}

}  // namespace
