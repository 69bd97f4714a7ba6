// A real Prometheus server scrapes the exporter.
#include <gtest/gtest.h>

#include "exporter.h"

namespace {

using namespace support;

// Runs one uWSGI instance, the exporter reading its stats, and a real Prometheus that scrapes the
// exporter every second, then polls Prometheus's query API until the target is up and the worker
// and app series carry the expected values. extraFlags are appended to Prometheus's command line,
// which changes the format it asks for.
void ScrapedByPrometheus(const std::vector<std::string>& extraFlags) {
  TempDir dir;
  Uwsgi a(dir.path(), "alpha");
  // The three requests are made before the exporter starts, so the first scrape can already count
  // them.
  a.Request("/", 3);
  Exporter e(dir, Sockets{{"alpha", a.statsAddress()}});
  int promPort = FreePort();
  // The exporter's port is known only after its constructor runs, so the scrape configuration is
  // written after it.
  WriteFile(dir / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n  - "
            "job_name: velkor\n"
            "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(e.port()) + "']\n");
  // "prometheus" has no directory part, so Process's execvp looks it up on PATH.
  std::vector<std::string> argv = {"prometheus", "--config.file=" + dir / "prometheus.yml",
                                   "--storage.tsdb.path=" + dir / "data",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(promPort)};
  argv.insert(argv.end(), extraFlags.begin(), extraFlags.end());
  Process prom(argv, dir.path(), dir / "prom.out", dir / "prom.err");
  // The query goes into the URL as given; callers encode braces and quotes themselves as %7B and
  // %22.
  auto query = [&](const std::string& q) { return Get(promPort, "/api/v1/query?query=" + q).body; };
  // The JSON answer holds each sample as a [time, "value"] pair, so "\"1\"]" matches a value of 1
  // at the end of its pair. The 60s allows for Prometheus's start-up and first scrape.
  bool up = WaitFor([&] { return query("up").find("\"1\"]") != std::string::npos; }, 60s);
  EXPECT_TRUE(up) << query("up") << ReadFile(dir / "prom.err").substr(0, 4000);
  // The worker series can appear one scrape later than up, so it gets its own wait.
  bool series = WaitFor(
      [&] {
        return query("uwsgi_worker_requests").find("\"worker_id\":\"1\"") != std::string::npos;
      },
      30s);
  EXPECT_TRUE(series) << query("uwsgi_worker_requests");
  // Three requests and the fixture's start-up probe (uWSGI counts a request
  // just after answering it, so a first scrape may still see fewer).
  EXPECT_TRUE(WaitFor(
      [&] { return query("sum(uwsgi_app_requests)").find("\"4\"]") != std::string::npos; }, 30s))
      << query("sum(uwsgi_app_requests)");
  // Prometheus is stopped before the exporter, so no late scrape hits a stopped target.
  prom.Signal(SIGTERM);
  prom.Wait(20s);
  e.Stop();
}

TEST(Prometheus, ScrapesTheTextFormat) { ScrapedByPrometheus({}); }

// With native histograms on, Prometheus asks for the delimited protobuf format.
TEST(Prometheus, ScrapesTheProtobufFormat) {
  ScrapedByPrometheus({"--enable-feature=native-histograms"});
}

// One target for every domain, with a stats server that never answers among
// them, and one target per domain through /probe: Prometheus keeps the
// healthy domains' series and sees each domain's own up.
TEST(Prometheus, KeepsHealthyDomainsPastAStuckOneAndProbesEachDomain) {
  // Two working instances and a SilentUnixServer that accepts but never answers. The "all" job
  // reads all three through one scrape, and the "probe" job reads one domain per target.
  TempDir dir;
  Uwsgi a(dir.path(), "alpha");
  Uwsgi b(dir.path(), "bravo");
  SilentUnixServer mute(dir.path(), dir / "mute.sock");
  Exporter e(dir, Sockets{{"alpha", a.statsAddress()},
                          {"bravo", b.statsAddress()},
                          {"mute", dir / "mute.sock"}});
  int promPort = FreePort();
  const std::string exporter = "127.0.0.1:" + std::to_string(e.port());
  // The relabel rules turn each static target (alpha, mute) into the domain query parameter and
  // the instance label, then point the address back at the exporter. Prometheus therefore scrapes
  // /probe?domain=alpha and /probe?domain=mute on the exporter.
  WriteFile(dir / "prometheus.yml",
            "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n"
            "scrape_configs:\n"
            "  - job_name: all\n"
            "    static_configs:\n      - targets: ['" + exporter + "']\n"
            "  - job_name: probe\n"
            "    metrics_path: /probe\n"
            "    static_configs:\n      - targets: [alpha, mute]\n"
            "    relabel_configs:\n"
            "      - source_labels: [__address__]\n        target_label: __param_domain\n"
            "      - source_labels: [__param_domain]\n        target_label: instance\n"
            "      - target_label: __address__\n        replacement: '" + exporter + "'\n");
  Process prom({"prometheus", "--config.file=" + dir / "prometheus.yml",
                "--storage.tsdb.path=" + dir / "data",
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               dir.path(), dir / "prom.out", dir / "prom.err");
  auto query = [&](const std::string& q) { return Get(promPort, "/api/v1/query?query=" + q).body; };
  auto has = [&](const std::string& q, const std::string& what) {
    return query(q).find(what) != std::string::npos;
  };
  // up{job="all"}, URL-encoded: the combined scrape must succeed even though the mute domain never
  // answers within the two-second scrape timeout.
  EXPECT_TRUE(WaitFor([&] { return has("up%7Bjob=%22all%22%7D", "\"1\"]"); }, 60s))
      << query("up") << ReadFile(dir / "prom.err").substr(0, 4000);
  // A bravo series under the "all" job shows that the healthy domains' series survive the stuck
  // one.
  EXPECT_TRUE(WaitFor(
      [&] { return has("uwsgi_worker_requests%7Bjob=%22all%22,domain=%22bravo%22%7D", "bravo"); },
      30s))
      << query("uwsgi_worker_requests");
  // One up per domain: alpha's 1, mute's 0.
  EXPECT_TRUE(WaitFor(
      [&] {
        // Both ups are checked in one predicate, so they hold at the same poll.
        return has("up%7Bjob=%22probe%22,instance=%22alpha%22%7D", "\"1\"]") &&
               has("up%7Bjob=%22probe%22,instance=%22mute%22%7D", "\"0\"]");
      },
      30s))
      << query("up");
  // No wait is needed here: alpha's probe target is already up, so its scrape has been stored.
  EXPECT_TRUE(has("uwsgi_app_requests%7Bjob=%22probe%22%7D", "\"instance\":\"alpha\""))
      << query("uwsgi_app_requests");
  prom.Signal(SIGTERM);
  prom.Wait(20s);
  e.Stop();
}

}  // namespace
