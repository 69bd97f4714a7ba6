/*
 * Tests the uWSGI collector end to end. Fake servers on Unix sockets serve stats JSON, a fresh
 * registry gathers the collector, and the text exposition is compared with expected output. The
 * log captured by LoggedTest is checked for the start, failure and completion lines. Other cases
 * cover worker labels, app sums beyond the int64 range, an empty configuration and the order of
 * Describe.
 */
#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../capture_log.h"
#include "fake_server.h"
#include "prom/encode.h"
#include "prom/registry.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;

class CollectorTest : public testlog::LoggedTest {
 protected:
  // Each call builds a new registry, so scrapes never share state. It expects Gather to report no
  // errors even when a domain fails, because such failures are only logged. In the text, families
  // appear in name order, not in Describe order.
  std::string Scrape(const std::shared_ptr<metrics::UwsgiCollector>& c) {
    prom::Registry reg;
    EXPECT_TRUE(reg.Register(c));
    auto g = reg.Gather();
    EXPECT_TRUE(g.errors.empty());
    std::string text;
    prom::EncodeText(text, g.families);
    return text;
  }
};

// gone has no server, so it is absent from every family. beta's document has no workers: it gets
// only domain-level series, its app sum is 0, and its listen_queue of -2 is passed through as
// received. alpha's app total of 388 equals 58+153+127+50, the sum of its worker counts in this
// capture.
TEST_F(CollectorTest, FiveMetricsPerDomainAndFailingDomainsLeftOut) {
  auto a =
      fake::Server::Unix(dir_ + "/a.sock", fake::Send(fake::Fixture("http-4w4t-2apps-cache.json")));
  auto b =
      fake::Server::Unix(dir_ + "/b.sock", fake::Send(R"({"listen_queue": -2, "workers": []})"));
  metrics::Config cfg;
  cfg.Sockets = {
      {"alpha", dir_ + "/a.sock"}, {"beta", dir_ + "/b.sock"}, {"gone", dir_ + "/gone.sock"}};
  auto c = metrics::NewUwsgiCollector(log_, cfg);
  EXPECT_EQ(Scrape(c),
            "# HELP uwsgi_app_requests Number of requests processed by application\n"
            "# TYPE uwsgi_app_requests counter\n"
            "uwsgi_app_requests{domain=\"alpha\"} 388\n"
            "uwsgi_app_requests{domain=\"beta\"} 0\n"
            "# HELP uwsgi_listen_queue Length of listen queue\n"
            "# TYPE uwsgi_listen_queue gauge\n"
            "uwsgi_listen_queue{domain=\"alpha\"} 0\n"
            "uwsgi_listen_queue{domain=\"beta\"} -2\n"
            "# HELP uwsgi_listen_queue_errors Number of listen queue errors\n"
            "# TYPE uwsgi_listen_queue_errors gauge\n"
            "uwsgi_listen_queue_errors{domain=\"alpha\"} 0\n"
            "uwsgi_listen_queue_errors{domain=\"beta\"} 0\n"
            "# HELP uwsgi_worker_exceptions Number of exceptions in worker\n"
            "# TYPE uwsgi_worker_exceptions counter\n"
            "uwsgi_worker_exceptions{domain=\"alpha\",worker_id=\"0\"} 0\n"
            "uwsgi_worker_exceptions{domain=\"alpha\",worker_id=\"1\"} 2\n"
            "uwsgi_worker_exceptions{domain=\"alpha\",worker_id=\"2\"} 3\n"
            "uwsgi_worker_exceptions{domain=\"alpha\",worker_id=\"3\"} 3\n"
            "# HELP uwsgi_worker_requests Number of requests processed by worker\n"
            "# TYPE uwsgi_worker_requests counter\n"
            "uwsgi_worker_requests{domain=\"alpha\",worker_id=\"0\"} 58\n"
            "uwsgi_worker_requests{domain=\"alpha\",worker_id=\"1\"} 153\n"
            "uwsgi_worker_requests{domain=\"alpha\",worker_id=\"2\"} 127\n"
            "uwsgi_worker_requests{domain=\"alpha\",worker_id=\"3\"} 50\n");
  // The failure message names the socket path and the fetcher's error text, not the domain name.
  EXPECT_NE(out_->text.find("level=error msg=\"Failed to collect metrics from " + dir_ +
                            "/gone.sock: socket does not exist: " + dir_ + "/gone.sock\""),
            std::string::npos)
      << out_->text;
  // The first log line opens collection and the last closes it, even though one domain failed in
  // between.
  EXPECT_TRUE(out_->text.starts_with("level=info msg=\"Starting metrics collection\"\n"));
  EXPECT_TRUE(out_->text.ends_with("level=debug msg=\"Metrics collection completed\"\n"));
}

// The worker ids are 1, 2 and 3, yet the labels are 0, 1 and 2, taken from array position. The app
// requests sum over every worker's apps: 10+5+7+3 = 25. The third worker lacks its fields and
// reports 0.
TEST_F(CollectorTest, WorkerIdIsThePositionNotTheIdField) {
  auto a = fake::Server::Unix(
      dir_ + "/a.sock",
      fake::Send(
          R"({"workers": [{"id": 1, "requests": 10, "apps": [{"requests": 10}, {"requests": 5}]},
               {"id": 2, "requests": 7, "apps": [{"requests": 7}, {"requests": 3}]},
               {"id": 3}]})"));
  metrics::Config cfg;
  cfg.Sockets = {{"d", dir_ + "/a.sock"}};
  std::string text = Scrape(metrics::NewUwsgiCollector(log_, cfg));
  EXPECT_NE(text.find("uwsgi_app_requests{domain=\"d\"} 25\n"), std::string::npos);
  EXPECT_NE(text.find("uwsgi_worker_requests{domain=\"d\",worker_id=\"0\"} 10\n"),
            std::string::npos);
  EXPECT_NE(text.find("uwsgi_worker_requests{domain=\"d\",worker_id=\"2\"} 0\n"),
            std::string::npos);
  EXPECT_EQ(text.find("worker_id=\"3\""), std::string::npos);
}

// Two int64 maxima add up to 2^64-2. That value is printed as the double 1.8446744073709552e+19
// rather than wrapping to a negative integer.
TEST_F(CollectorTest, AppSumPastTheIntegerRangeDoesNotWrap) {
  auto a = fake::Server::Unix(
      dir_ + "/a.sock", fake::Send(R"({"workers": [{"apps": [{"requests": 9223372036854775807},)"
                                   R"( {"requests": 9223372036854775807}]}]})"));
  metrics::Config cfg;
  cfg.Sockets = {{"d", dir_ + "/a.sock"}};
  std::string text = Scrape(metrics::NewUwsgiCollector(log_, cfg));
  EXPECT_NE(text.find("uwsgi_app_requests{domain=\"d\"} 1.8446744073709552e+19\n"),
            std::string::npos)
      << text;
}

// With no sockets, no family is emitted and the log stops after the warning, with no completion
// line.
TEST_F(CollectorTest, NoSocketsConfigured) {
  metrics::Config cfg;
  EXPECT_EQ(Scrape(metrics::NewUwsgiCollector(log_, cfg)), "");
  EXPECT_EQ(out_->text,
            "level=info msg=\"Starting metrics collection\"\n"
            "level=warning msg=\"No sockets configured, skipping collection\"\n");
}

// Describe sends the listen-queue families first and app requests last, unlike the alphabetical
// exposition.
TEST_F(CollectorTest, DescribesTheFiveInOrder) {
  metrics::Config cfg;
  auto c = metrics::NewUwsgiCollector(log_, cfg);
  // The sink only records the fully qualified name of each descriptor it is sent.
  struct Names final : prom::DescSink {
    std::vector<std::string> v;
    void Send(prom::DescPtr d) override { v.push_back(d->FqName()); }
  } names;
  c->Describe(names);
  EXPECT_EQ(names.v, (std::vector<std::string>{"uwsgi_listen_queue", "uwsgi_listen_queue_errors",
                                               "uwsgi_worker_requests", "uwsgi_worker_exceptions",
                                               "uwsgi_app_requests"}));
}

}  // namespace
