// A host whose uWSGI instances come and go: a real Emperor with vassals added
// and removed while the exporter runs, found through a discovery pattern,
// and a real Prometheus that follows them through /targets.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "exporter.h"
#include "text.h"

namespace {

using namespace support;

// Runs a real uWSGI Emperor on <dir>/vassals with its stats on <dir>/emperor.sock; vassals come
// and go as ini files are written to or deleted from that directory.
class Emperor {
 public:
  // The vassals directory is created before the Emperor starts watching it.
  explicit Emperor(const TempDir& dir) : dir_(dir) {
    std::filesystem::create_directories(dir / "vassals");
    // One shared WSGI app answering 200 "ok", used by every vassal.
    WriteFile(dir / "app.py", "def application(e, s):\n    s('200 OK', []); return [b'ok']\n");
    proc_.emplace(std::vector<std::string>{"uwsgi", "--emperor", dir / "vassals", "--emperor-stats",
                                           dir / "emperor.sock", "--die-on-term"},
                  dir.path(), dir / "emperor.out", dir / "emperor.err");
    // Waits up to 20 s for the stats socket, so callers can point the exporter at it right away.
    EXPECT_TRUE(WaitFor([&] { return Exists(dir / "emperor.sock"); }, 20s));
  }
  // --die-on-term makes SIGTERM end the Emperor; waits up to 20 s for it to exit.
  ~Emperor() {
    proc_->Signal(SIGTERM);
    proc_->Wait(20s);
  }
  // A vassal whose stats socket is app/<name>/stats.sock, removed with it
  // (vacuum).
  void Add(const std::string& name) {
    // The stats socket's directory must exist before the vassal starts.
    std::filesystem::create_directories(dir_ / ("app/" + name));
    // One master and one worker, HTTP on port 0 (any free port), stats under app/<name>, and
    // vacuum so the socket is deleted when the vassal stops.
    WriteFile(dir_ / ("vassals/" + name + ".ini"),
              "[uwsgi]\nplugin = python3\nmaster = true\nprocesses = 1\n"
              "http-socket = 127.0.0.1:0\nwsgi-file = " +
                  dir_ / "app.py" +
                  "\n"
                  "stats = " +
                  dir_ / ("app/" + name + "/stats.sock") + "\nvacuum = true\n");
  }
  // Deleting the ini file makes the Emperor stop the vassal; vacuum then removes its stats socket.
  void Remove(const std::string& name) {
    std::filesystem::remove(dir_ / ("vassals/" + name + ".ini"));
  }

 private:
  // Held by reference: the TempDir must outlive the Emperor, as it does when declared first in a
  // test.
  const TempDir& dir_;
  // Optional so the Process can be built in the constructor body, after the directory and app file
  // exist.
  std::optional<Process> proc_;
};

TEST(Emperor, VassalsFoundAsTheyComeAndGoAndFollowedByPrometheus) {
  TempDir dir;
  Emperor emperor(dir);
  emperor.Add("v1");
  emperor.Add("v2");
  ExporterOptions o = WithSockets({{"emperor", dir / "emperor.sock"}});
  // {domain} in the pattern becomes the domain name, so app/v1/stats.sock is found as domain v1.
  o.extraYaml = "discover:\n  - " + dir / "app/{domain}/stats.sock" +
                "\nextended_metrics: true\ncollection_log_level: info\n";
  Exporter e(dir, o);
  auto targets = [&] { return Get(e.port(), "/targets").body; };
  ASSERT_TRUE(WaitFor(
      [&] {
        auto t = targets();
        return t.find("\"domain\":\"v1\"") != std::string::npos &&
               t.find("\"domain\":\"v2\"") != std::string::npos;
      },
      30s))
      << targets() << e.Stderr();
  auto t = targets();
  // The static emperor socket is offered to Prometheus as a /probe target with domain=emperor, so
  // each domain is scraped on its own.
  EXPECT_NE(t.find("{\"targets\":[\"127.0.0.1:" + std::to_string(e.port()) +
                   "\"],\"labels\":{\"__metrics_path__\":\"/probe\",\"__param_domain\":\"emperor\","
                   "\"domain\":\"emperor\"}}"),
            std::string::npos)
      << t;

  // The Emperor's own document: its vassals, and no worker counts.
  auto emp = Series(Get(e.port(), "/probe?domain=emperor").body);
  EXPECT_TRUE(WaitFor(
      [&] {
        emp = Series(Get(e.port(), "/probe?domain=emperor").body);
        return emp["uwsgi_emperor_vassal_ready{domain=\"emperor\",vassal=\"v2.ini\"}"] == 1;
      },
      30s));
  // The cursed series for v1 must exist; its value is not checked.
  EXPECT_EQ(emp.count("uwsgi_emperor_vassal_cursed{domain=\"emperor\",vassal=\"v1.ini\"}"), 1u);
  // The Emperor's document has no worker counts.
  EXPECT_EQ(emp.count("uwsgi_workers_accepting{domain=\"emperor\"}"), 0u);

  int promPort = FreePort();
  // Prometheus finds its targets through the exporter's /targets, polled every second.
  WriteFile(dir / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "scrape_configs:\n  - job_name: uwsgi\n    http_sd_configs:\n"
            "      - url: http://127.0.0.1:" +
                std::to_string(e.port()) +
                "/targets\n"
                "        refresh_interval: 1s\n");
  Process prom({"prometheus", "--config.file=" + dir / "prometheus.yml",
                "--storage.tsdb.path=" + dir / "data",
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               dir.path(), dir / "prom.out", dir / "prom.err");
  // q goes into the URL as given; upOf builds an already-encoded up{domain="…"} query.
  auto query = [&](const std::string& q) { return Get(promPort, "/api/v1/query?query=" + q).body; };
  auto upOf = [&](const std::string& domain) {
    return query("up%7Bdomain=%22" + domain + "%22%7D");
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        // `"1"]` matches a sample whose value is 1.
        return upOf("v1").find("\"1\"]") != std::string::npos &&
               upOf("emperor").find("\"1\"]") != std::string::npos;
      },
      60s))
      << query("up") << ReadFile(dir / "prom.err").substr(0, 3000);

  // A vassal added is read on the next scrape, and Prometheus follows it.
  emperor.Add("v3");
  EXPECT_TRUE(WaitFor([&] { return upOf("v3").find("\"1\"]") != std::string::npos; }, 60s))
      << query("up") << e.Stderr();
  // One removed stops being read once its socket is gone, said once.
  emperor.Remove("v1");
  // Waits until v1 is no longer offered as a target.
  EXPECT_TRUE(WaitFor([&] { return targets().find("\"v1\"") == std::string::npos; }, 30s))
      << targets();
  (void)Get(e.port(), "/metrics");
  // Despite many scrapes, each discovery and each loss is logged exactly once.
  EXPECT_EQ(Occurrences(e.Stderr(), "Discovered uWSGI domain v3 at " + dir / "app/v3/stats.sock"),
            1u);
  EXPECT_EQ(Occurrences(e.Stderr(), "uWSGI domain v1 at " + dir / "app/v1/stats.sock" + " is gone"),
            1u)
      << e.Stderr();

  // SIGHUP reads the socket configuration again; the process stays.
  e.process().Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] {
    return e.Stderr().find(
               "Reloaded the socket configuration from config/velkor.yaml: 1 socket(s) "
               "and 1 discovery pattern(s)") != std::string::npos;
  })) << e.Stderr();
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  // At info, a healthy scrape says only that it starts.
  std::size_t before = Occurrences(e.Stderr(), "\n");
  ASSERT_EQ(Get(e.port(), "/metrics").status, 200);
  EXPECT_LE(Occurrences(e.Stderr(), "\n") - before, 1u) << e.Stderr();
  // Prometheus is stopped before the exporter, so its scrapes do not keep hitting the exporter
  // while it shuts down.
  prom.Signal(SIGTERM);
  prom.Wait(20s);
  EXPECT_EQ(e.Stop(), 0);
}

}  // namespace
