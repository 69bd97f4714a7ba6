// The exporter's main job end to end: real uWSGI instances, a real scrape.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <thread>

#include "exporter.h"
#include "logger/text_formatter.h"
#include "metrics/fetcher.h"
#include "metrics/stats.h"
#include "support/text.h"

namespace {

using namespace support;

// Builds the series the exporter should give for one instance from its stats document: two
// instance-level values, requests and exceptions per worker labelled by the worker's index, and
// one app-request total. For example, two workers whose apps served 3 and 5 requests give
// uwsgi_app_requests 8.
std::map<std::string, double> Expected(const std::string& domain, const std::string& doc) {
  auto s = metrics::DecodeStats(doc);
  EXPECT_TRUE(s) << doc;
  std::map<std::string, double> out;
  std::string d = "{domain=\"" + domain + "\"}";
  out["uwsgi_listen_queue" + d] = static_cast<double>(s->ListenQueue);
  out["uwsgi_listen_queue_errors" + d] = static_cast<double>(s->ListenQueueErrors);
  double apps = 0;
  for (std::size_t i = 0; i < s->Workers.size(); ++i) {
    std::string l = "{domain=\"" + domain + "\",worker_id=\"" + std::to_string(i) + "\"}";
    out["uwsgi_worker_requests" + l] = static_cast<double>(s->Workers[i].Requests);
    out["uwsgi_worker_exceptions" + l] = static_cast<double>(s->Workers[i].Exceptions);
    for (const auto& a : s->Workers[i].Apps) apps += static_cast<double>(a.Requests);
  }
  out["uwsgi_app_requests" + d] = apps;
  return out;
}

// An address without ':' is treated as a Unix socket path and read directly. Otherwise the text
// after the last ':' is taken as the port, and the document is fetched over HTTP at "/".
std::string FetchDoc(const Uwsgi& u) {
  if (u.statsAddress().find(':') == std::string::npos) return ReadUnixSocket(u.statsAddress());
  return Get(std::stoi(u.statsAddress().substr(u.statsAddress().rfind(':') + 1)), "/").body;
}

TEST(Collection, RealInstancesEndToEnd) {
  TempDir dir;
  Uwsgi a(dir.path(), "alpha", {.processes = 2});
  Uwsgi b(dir.path(), "beta", {.processes = 3, .threads = 2, .statsHttp = true});
  Uwsgi c(dir.path(), "gamma", {.processes = 1});
  a.Request("/", 5);
  a.Request("/boom", 2);
  b.Request("/", 7);
  b.Request("/boom", 1);
  c.Request("/", 3);
  // uWSGI counts a request after answering it: wait until every instance's
  // own document shows them all (and the start-up probe of the fixture).
  auto apps = [](const std::string& domain, const Uwsgi& u) {
    return Expected(domain, FetchDoc(u))["uwsgi_app_requests{domain=\"" + domain + "\"}"];
  };
  // The expected totals are alpha 5 + 2 + 1 probe = 8, beta 7 + 1 + 1 = 9, and gamma 3 + 1 = 4.
  ASSERT_TRUE(WaitFor(
      [&] { return apps("alpha", a) == 8 && apps("beta", b) == 9 && apps("gamma", c) == 4; }));

  // The exporter starts only after every instance shows its final counts, so its scrape sees the
  // same numbers as the reads below.
  Exporter e(dir, Sockets{{"alpha", a.statsAddress()},
                          {"beta", b.statsAddress()},
                          {"gamma", c.statsAddress()}});

  // No traffic reaches the apps between these reads and the scrape.
  std::map<std::string, double> want;
  for (const auto& [name, u] :
       {std::pair{"alpha", &a}, std::pair{"beta", &b}, std::pair{"gamma", &c}}) {
    auto m = Expected(name, FetchDoc(*u));
    want.insert(m.begin(), m.end());
  }
  auto r = Get(e.port(), "/metrics");
  ASSERT_EQ(r.status, 200);
  // Comparing the whole map catches both missing series and extra ones.
  EXPECT_EQ(Series(r.body), want);
  // Five good requests, two exceptions and the start-up probe of the fixture.
  EXPECT_EQ(want["uwsgi_app_requests{domain=\"alpha\"}"], 8);
  ExpectPromtoolAccepts(dir, r.body);

  // One instance stops: its domain disappears, one error line names its address.
  c.Stop();
  // Standard error is recorded before the scrape, so only the lines this scrape adds are counted
  // below.
  auto before = e.Stderr();
  auto r2 = Get(e.port(), "/metrics");
  ASSERT_EQ(r2.status, 200);
  auto got = Series(r2.body);
  // No series of the stopped instance may remain, while the other two domains must still be
  // reported.
  for (const auto& [k, v] : got) EXPECT_EQ(k.find("gamma"), std::string::npos) << k;
  EXPECT_TRUE(got.count("uwsgi_app_requests{domain=\"alpha\"}"));
  EXPECT_TRUE(got.count("uwsgi_app_requests{domain=\"beta\"}"));
  std::string added = e.Stderr().substr(before.size());
  std::size_t errors = 0;
  for (auto p = added.find("level=error"); p != std::string::npos;
       p = added.find("level=error", p + 1))
    ++errors;
  // Exactly one error line is expected for the one unreachable instance.
  EXPECT_EQ(errors, 1u) << added;
  EXPECT_NE(added.find("Failed to collect metrics from " + c.statsAddress() + ": "),
            std::string::npos)
      << added;
  EXPECT_EQ(e.Stop(), 0);
}

// With no sockets configured, a scrape still answers 200, with an empty body, and the skip is
// logged.
TEST(Collection, NoSocketsConfigured) {
  TempDir dir;
  Exporter e(dir);
  EXPECT_NE(e.Stderr().find("level=warning msg=\"No uWSGI sockets configured\""),
            std::string::npos);
  auto r = Get(e.port(), "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(e.Stderr().find("No sockets configured, skipping collection"), std::string::npos);
  e.Stop();
}

// Only velkor.yaml in the working directory provides sockets. "web" has no socket_types entry, so
// it defaults to tcp, while "app" takes the custom type the file gives it.
TEST(Collection, SocketSearchListAndStartUpLines) {
  TempDir dir;
  // Only the third place of the list, "velkor.yaml" in the working directory.
  WriteFile(dir / "velkor.yaml",
            "sockets:\n  web: 127.0.0.1:1\n  app: /run/app.sock\nsocket_types:\n  app: custom\n");
  WriteFile(dir / "exporter.yaml",
            "port: " + std::to_string(FreePort()) + "\nlog:\n  log_path: " + dir / "v.log\n");
  Process p({BinaryPath(), "-c", dir / "exporter.yaml"}, dir.path(), dir / "out", dir / "err");
  ASSERT_TRUE(WaitFor(
      [&] { return ReadFile(dir / "v.log").find("Runing") != std::string::npos || !p.Running(); }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string err = ReadFile(dir / "err");
  for (const char* want :
       {"level=info msg=\"Loaded config from: velkor.yaml\"",
        "level=info msg=\"Loaded 2 uWSGI socket configurations\"",
        "level=debug msg=\"Socket config - Domain: app, Path: /run/app.sock, Type: custom\"",
        "level=debug msg=\"Socket config - Domain: web, Path: 127.0.0.1:1, Type: tcp\"",
        "level=info msg=\"uWSGI collector registered successfully\""})
    EXPECT_NE(err.find(want), std::string::npos) << want << "\n" << err;
  // An unparsable file of the list is named, with why, and passed over.
  ::mkdir((dir / "config").c_str(), 0755);
  // In the second run, a list where a map belongs makes config/velkor.yaml unusable. It must be
  // reported as skipped before velkor.yaml is loaded, and the sockets in exporter.yaml are then
  // named as unused.
  WriteFile(dir / "config/velkor.yaml", "sockets: [not, a, map]\n");
  WriteFile(dir / "exporter.yaml", ReadFile(dir / "exporter.yaml") + "sockets: {x: /run/x.sock}\n");
  Process q({BinaryPath(), "-c", dir / "exporter.yaml"}, dir.path(), dir / "out2", dir / "err2");
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(dir / "err2").find("are not used") != std::string::npos || !q.Running();
  })) << ReadFile(dir / "err2");
  q.Signal(SIGTERM);
  q.Wait();
  std::string err2 = ReadFile(dir / "err2");
  auto skipped = err2.find("level=warning msg=\"Skipped socket configuration config/velkor.yaml: "
                           "failed to parse config file: yaml: unmarshal errors:");
  auto loaded = err2.find("Loaded config from: velkor.yaml");
  EXPECT_NE(skipped, std::string::npos) << err2;
  EXPECT_NE(loaded, std::string::npos) << err2;
  EXPECT_LT(skipped, loaded);
  EXPECT_NE(err2.find(dir / "exporter.yaml" +
                      " holds sockets, which are read only from the first usable file of the "
                      "search list, here velkor.yaml: those of " +
                      dir / "exporter.yaml" + " are not used"),
            std::string::npos)
      << err2;
  // The first run's exporter.yaml held no sockets, so it produced no such warning.
  EXPECT_EQ(err.find("holds sockets"), std::string::npos);
}

// The fetcher against real stats servers, over both transports.
TEST(Fetcher, RealUwsgiServers) {
  // The collector is built with two empty socket maps, and each call returns either the decoded
  // stats or an error. A server whose answer has no HTTP status line is rejected with that reason.
  TempDir dir;
  Uwsgi unixStats(dir.path(), "u", {.processes = 2});
  Uwsgi httpStats(dir.path(), "h", {.processes = 2, .statsHttp = true});
  Uwsgi plainTcp(dir.path(), "t", {.processes = 1, .statsTcpPlain = true});
  logger::Logger log;
  log.SetLevel(logger::Level::Debug);
  metrics::SocketMap none;
  auto f = metrics::NewMetricsCollector(none, none, log);
  auto u = f.collectInstanceMetrics(unixStats.statsAddress());
  ASSERT_TRUE(u) << u.error().What();
  EXPECT_EQ(u->Workers.size(), 2u);
  auto h = f.collectInstanceMetrics(httpStats.statsAddress());
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_EQ(h->Workers.size(), 2u);
  auto t = f.collectInstanceMetrics(plainTcp.statsAddress());
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().What().find("without an HTTP status line"), std::string::npos)
      << t.error().What();
}

}  // namespace
