// The dashboard and the rules that ship in deploy/: promtool accepts and
// unit-tests the rules, and against live uWSGI traffic every recording rule
// and every panel of the dashboard returns data from a real Prometheus.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "exporter.h"

namespace {

using namespace support;

const std::string kDeploy = VELKOR_SOURCE_DIR "/deploy";

int Promtool(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "promtool");
  Process p(args, dir.path(), dir / "promtool.out", dir / "promtool.err");
  return p.Wait(60s).value_or(-999);
}

TEST(Deploy, PromtoolChecksAndUnitTestsTheRulesAndConfigurations) {
  TempDir dir;
  EXPECT_EQ(Promtool(dir, {"check", "rules", kDeploy + "/prometheus/velkor-rules.yml"}), 0)
      << ReadFile(dir / "promtool.out") << ReadFile(dir / "promtool.err");
  EXPECT_EQ(Promtool(dir, {"test", "rules", kDeploy + "/prometheus/velkor-rules.test.yml"}), 0)
      << ReadFile(dir / "promtool.out") << ReadFile(dir / "promtool.err");
  for (std::string config : {"scrape-all-domains.yml", "scrape-per-domain.yml",
                             "scrape-tls-basic-auth.yml"})
    EXPECT_EQ(Promtool(dir, {"check", "config", kDeploy + "/prometheus/" + config}), 0)
        << config << ReadFile(dir / "promtool.out") << ReadFile(dir / "promtool.err");
}

// Every "expr" of the dashboard, in order.
void Exprs(simdjson::dom::element e, std::vector<std::string>& out) {
  if (e.is_object()) {
    simdjson::dom::object object = e.get_object().value();
    for (auto [key, value] : object) {
      if (key == "expr" && value.is_string())
        out.emplace_back(std::string_view(value.get_string().value()));
      else
        Exprs(value, out);
    }
  } else if (e.is_array()) {
    simdjson::dom::array array = e.get_array().value();
    for (auto v : array) Exprs(v, out);
  }
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST(Deploy, EveryRecordingRuleAndPanelShowsDataFromLiveTraffic) {
  TempDir dir;
  Uwsgi web(dir.path(), "web",
            // One thread a worker: uWSGI enforces harakiri only then.
            {.processes = 3,
             .extraArgs = {"--harakiri", "2", "--memory-report", "--cache2",
                           "name=c,items=64"}});
  ExporterOptions o = WithSockets({{"web", web.statsAddress()}});
  o.extraYaml = "extended_metrics: true\n";
  Exporter e(dir, o);
  int promPort = FreePort();
  WriteFile(dir / "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - " + kDeploy + "/prometheus/velkor-rules.yml\n"
            "scrape_configs:\n  - job_name: uwsgi\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" + std::to_string(e.port()) + "']\n");
  Process prom({"prometheus", "--config.file=" + dir / "prometheus.yml",
                "--storage.tsdb.path=" + dir / "data",
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               dir.path(), dir / "prom.out", dir / "prom.err");

  // Traffic: cache hits and misses, exceptions, a slow request and a
  // request that harakiri ends.
  std::atomic<bool> done{false};
  std::jthread traffic([&] {
    for (int i = 0; !done && i < 100000; ++i) {
      web.Request("/cache/" + std::to_string(i % 8));
      if (i % 10 == 0) web.Request("/boom");
      std::this_thread::sleep_for(20ms);
    }
  });
  std::jthread slow([&] { web.Request("/slow?8"); });
  std::jthread killed([&] { web.Request("/slow?30"); });

  std::vector<std::string> queries;
  for (auto rules = YAML::LoadFile(kDeploy + "/prometheus/velkor-rules.yml");
       const auto& group : rules["groups"])
    for (const auto& rule : group["rules"])
      if (rule["record"]) queries.push_back(rule["record"].as<std::string>());
  simdjson::dom::parser parser;
  auto dashboard = parser.load(kDeploy + "/grafana/velkor.json");
  ASSERT_FALSE(dashboard.error());
  std::vector<std::string> panels;
  Exprs(dashboard.value(), panels);
  ASSERT_GE(panels.size(), 12u);
  for (const auto& expr : panels)  // so the job variable selects what every panel shows
    EXPECT_NE(expr.find("job=~\"$job\""), std::string::npos) << expr;
  for (auto expr : panels) {
    // The Emperor's panel has data only for an Emperor (the Emperor test
    // reads its series from a real one).
    if (expr.find("uwsgi_emperor_") != std::string::npos) continue;
    // The dashboard's variables, as Grafana fills them for this domain.
    for (auto [var, value] : {std::pair{"$domain", "web"}, std::pair{"$job", "uwsgi"},
                              std::pair{"$__rate_interval", "1m"}})
      for (std::size_t at; (at = expr.find(var)) != std::string::npos;)
        expr.replace(at, std::string(var).size(), value);
    queries.push_back(expr);
  }

  auto hasData = [&](const std::string& q) {
    auto body = Get(promPort, "/api/v1/query?query=" + UrlEncode(q)).body;
    return body.find("\"status\":\"success\"") != std::string::npos &&
           body.find("\"result\":[]") == std::string::npos;
  };
  for (const auto& q : queries)
    EXPECT_TRUE(WaitFor([&] { return hasData(q); }, 90s))
        << q << "\n"
        << Get(promPort, "/api/v1/query?query=" + UrlEncode(q)).body;
  // The harakiri happened and the dashboard's panel counts it.
  EXPECT_TRUE(WaitFor(
      [&] {
        auto body = Get(promPort, "/api/v1/query?query=" +
                                      UrlEncode("sum(uwsgi_worker_harakiri_total)"))
                        .body;
        return std::regex_search(body, std::regex(R"("value":\[[0-9.]+,"[1-9])"));
      },
      60s))
      << [&] {
           std::string out, log = ReadFile(dir / "web-uwsgi.log");
           std::istringstream in(log);
           for (std::string line; std::getline(in, line);)
             if (line.find("cache") == std::string::npos && line.find("boom") == std::string::npos)
               out += line + "\n";
           return out;
         }()
      << Get(promPort, "/api/v1/query?query=uwsgi_worker_harakiri_total").body;

  // A picture of two of the dashboard's queries on Prometheus's own graph
  // page, for the README (written where VELKOR_SCREENSHOT says).
  if (const char* shot = std::getenv("VELKOR_SCREENSHOT")) {
    // A minute more of traffic with requests of a few seconds, so the
    // graphs have something to show.
    std::vector<std::jthread> slowOnes;
    for (int i = 0; i < 2; ++i)
      slowOnes.emplace_back([&, i] {
        for (int n = 0; n < 12 && !done; ++n) web.Request("/slow?" + std::to_string(2 + (n + i) % 3) + ".5");
      });
    std::this_thread::sleep_for(60s);
    std::string url = "http://127.0.0.1:" + std::to_string(promPort) +
                      "/graph?g0.expr=" + UrlEncode("domain:uwsgi_cores_busy:ratio") +
                      "&g0.tab=0&g0.range_input=1m&g1.expr=" +
                      UrlEncode("domain:uwsgi_worker_oldest_request_age_seconds:max") +
                      "&g1.tab=0&g1.range_input=1m";
    Process chromium({"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                      "--no-first-run", "--hide-scrollbars", "--virtual-time-budget=15000",
                      "--window-size=1280,1450", "--user-data-dir=" + dir / "chromium-profile",
                      std::string("--screenshot=") + shot, url},
                     dir.path(), dir / "chromium.out", dir / "chromium.err");
    chromium.Wait(90s);
    done = true;
  }
  done = true;
  prom.Signal(SIGTERM);
  prom.Wait(20s);
  EXPECT_EQ(e.Stop(), 0);
}

// The shipped configuration for velkor, with its address, one-second
// intervals and the rules' path filled in.
std::string ShippedConfig(const std::string& file, int exporterPort) {
  std::string config = ReadFile(kDeploy + "/prometheus/" + file);
  for (std::size_t at; (at = config.find("localhost:8080")) != std::string::npos;)
    config.replace(at, 14, "127.0.0.1:" + std::to_string(exporterPort));
  for (auto [from, to] :
       {std::pair{std::string("scrape_interval: 15s"), std::string("scrape_interval: 1s")},
        {"evaluation_interval: 15s", "evaluation_interval: 1s"},
        {"scrape_timeout: 10s", "scrape_timeout: 1s"},
        {"refresh_interval: 30s", "refresh_interval: 1s"},
        {"- velkor-rules.yml", "- " + kDeploy + "/prometheus/velkor-rules.yml"}})
    if (auto at = config.find(from); at != std::string::npos) config.replace(at, from.size(), to);
  return config;
}

// The shipped per-domain configuration, on a live Prometheus: each domain
// is its own target, found through /targets, and no series comes twice (the
// exporter's own job carries no domain's series).
TEST(Deploy, PerDomainConfigurationCountsNothingTwice) {
  TempDir dir;
  Uwsgi alpha(dir.path(), "alpha");
  Uwsgi bravo(dir.path(), "bravo");
  ExporterOptions o = WithSockets({{"alpha", alpha.statsAddress()}, {"bravo", bravo.statsAddress()}});
  o.extraYaml = "extended_metrics: true\n";
  Exporter e(dir, o);
  WriteFile(dir / "prometheus.yml", ShippedConfig("scrape-per-domain.yml", e.port()));
  int promPort = FreePort();
  Process prom({"prometheus", "--config.file=" + dir / "prometheus.yml",
                "--storage.tsdb.path=" + dir / "data",
                "--web.listen-address=127.0.0.1:" + std::to_string(promPort)},
               dir.path(), dir / "prom.out", dir / "prom.err");
  auto query = [&](const std::string& q) {
    return Get(promPort, "/api/v1/query?query=" + UrlEncode(q)).body;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return query("count(up == 1)").find("\"3\"]") != std::string::npos &&
               query("count(uwsgi_worker_requests)").find("\"4\"]") != std::string::npos;
      },
      60s))
      << query("up") << ReadFile(dir / "prom.err").substr(0, 3000);
  for (const char* twice : {"count by (domain, worker_id) (uwsgi_worker_requests) > 1",
                            "count by (domain) (uwsgi_up) > 1", "count(velkor_build_info) > 1",
                            "count by (domain) (domain:uwsgi_worker_requests:rate5m) > 1"})
    EXPECT_NE(query(twice).find("\"result\":[]"), std::string::npos) << twice << query(twice);
  EXPECT_NE(query("velkor_build_info").find("\"job\":\"uwsgi\""), std::string::npos);
  prom.Signal(SIGTERM);
  prom.Wait(20s);
  EXPECT_EQ(e.Stop(), 0);
}

// Every recording rule gives the same values under the all-domains and the
// per-domain configurations. The stats servers answer fixed documents, so
// both Prometheus servers see the same numbers whenever they scrape.
TEST(Deploy, RecordingRulesAgreeUnderBothConfigurations) {
  TempDir dir;
  FixedStatsServer idle(dir.path(), "idle", FixturePath("unix-2w-idle.json"));
  FixedStatsServer memory(dir.path(), "memory", FixturePath("unix-2w-memory-report.json"));
  FixedStatsServer cache(dir.path(), "cache", FixturePath("http-4w4t-2apps-cache.json"));
  ExporterOptions o = WithSockets(
      {{"idle", idle.address()}, {"memory", memory.address()}, {"cache", cache.address()}});
  o.extraYaml = "extended_metrics: true\n";
  Exporter e(dir, o);
  struct Server {
    std::string name;
    int port = FreePort();
    std::unique_ptr<Process> process = {};
  } servers[] = {{"scrape-all-domains.yml"}, {"scrape-per-domain.yml"}};
  for (auto& s : servers) {
    WriteFile(dir / s.name, ShippedConfig(s.name, e.port()));
    s.process = std::make_unique<Process>(
        std::vector<std::string>{"prometheus", "--config.file=" + dir / s.name,
                                 "--storage.tsdb.path=" + dir / (s.name + ".data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(s.port)},
        dir.path(), dir / (s.name + ".out"), dir / (s.name + ".err"));
  }
  // A rule's values by domain (and socket), as one server has them.
  auto values = [&](const Server& s, const std::string& rule) {
    std::map<std::string, std::string> out;
    auto body = Get(s.port, "/api/v1/query?query=" + UrlEncode(rule)).body;
    static const std::regex series(R"re(\{"metric":\{([^}]*)\},"value":\[[0-9.]+,"([^"]*)"\]\})re");
    static const std::regex domain(R"re("(domain|socket)":"([^"]*)")re");
    for (std::sregex_iterator it(body.begin(), body.end(), series), end; it != end; ++it) {
      std::string labels = (*it)[1], key;
      for (std::sregex_iterator l(labels.begin(), labels.end(), domain); l != end; ++l)
        key += (*l)[0].str();
      // A domain's series twice (from two jobs) shows as two values.
      out[key] += (out[key].empty() ? "" : ",") + (*it)[2].str();
    }
    return out;
  };
  std::vector<std::string> rules;
  for (auto file = YAML::LoadFile(kDeploy + "/prometheus/velkor-rules.yml");
       const auto& group : file["groups"])
    for (const auto& rule : group["rules"])
      if (rule["record"]) rules.push_back(rule["record"].as<std::string>());
  ASSERT_GE(rules.size(), 9u);
  // Both have scraped every domain twice, so every rate has its two samples.
  for (const auto& s : servers)
    ASSERT_TRUE(
        WaitFor([&] { return values(s, "domain:uwsgi_worker_requests:rate5m").size() == 3; }, 60s))
        << s.name << ReadFile(dir / (s.name + ".err")).substr(0, 3000);
  for (const auto& rule : rules) {
    // The listen backlog needs listeners of this host: none here, on both.
    std::map<std::string, std::string> all, perDomain;
    bool same = WaitFor(
        [&] {
          all = values(servers[0], rule);
          perDomain = values(servers[1], rule);
          return all == perDomain &&
                 (!all.empty() || rule.find("listen_backlog") != std::string::npos);
        },
        60s);
    EXPECT_TRUE(same) << rule << "\nall domains:\n"
                      << Get(servers[0].port, "/api/v1/query?query=" + UrlEncode(rule)).body
                      << "\nper domain:\n"
                      << Get(servers[1].port, "/api/v1/query?query=" + UrlEncode(rule)).body;
  }
  for (auto& s : servers) {
    s.process->Signal(SIGTERM);
    s.process->Wait(20s);
  }
  EXPECT_EQ(e.Stop(), 0);
}

}  // namespace
