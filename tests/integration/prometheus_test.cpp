// A real Prometheus server scrapes the exporter.
#include <gtest/gtest.h>

#include "exporter.h"

namespace {

using namespace support;

void ScrapedByPrometheus(const std::vector<std::string>& extraFlags) {
  TempDir dir;
  Uwsgi a(dir.path(), "alpha");
  a.Request("/", 3);
  Exporter e(dir, Sockets{{"alpha", a.statsAddress()}});
  int promPort = FreePort();
  WriteFile(dir / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n  - "
            "job_name: velkor\n"
            "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(e.port()) + "']\n");
  std::vector<std::string> argv = {"prometheus", "--config.file=" + dir / "prometheus.yml",
                                   "--storage.tsdb.path=" + dir / "data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
  argv.insert(argv.end(), extraFlags.begin(), extraFlags.end());
  Process prom(argv, dir.path(), dir / "prom.out", dir / "prom.err");
  auto query = [&](const std::string& q) { return Get(promPort, "/api/v1/query?query=" + q).body; };
  bool up = WaitFor([&] { return query("up").find("\"1\"]") != std::string::npos; }, 60s);
  EXPECT_TRUE(up) << query("up") << ReadFile(dir / "prom.err").substr(0, 4000);
  bool series = WaitFor(
      [&] {
        return query("uwsgi_worker_requests").find("\"worker_id\":\"1\"") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(series) << query("uwsgi_worker_requests");
  // Three requests and the fixture's start-up probe.
  std::string sum = query("sum(uwsgi_app_requests)");
  EXPECT_NE(sum.find("\"4\"]"), std::string::npos) << sum;
  prom.Signal(SIGTERM);
  prom.Wait(20s);
  e.Stop();
}

TEST(Prometheus, ScrapesTheTextFormat) { ScrapedByPrometheus({}); }

// With native histograms on, Prometheus asks for the delimited protobuf format.
TEST(Prometheus, ScrapesTheProtobufFormat) {
  ScrapedByPrometheus({"--enable-feature=native-histograms"});
}

}  // namespace
