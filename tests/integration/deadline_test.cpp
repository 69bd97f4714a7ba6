// Scrapes that stuck stats servers cannot drag past the scraper's time-out,
// domains read side by side, and one domain at a time through /probe.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "exporter.h"
#include "text.h"

namespace {

using namespace support;
using Clock = std::chrono::steady_clock;

// Sent with a scrape to give it a 2 s time-out; with the 500 ms margin named below, the exporter's
// deadline falls at 1.5 s.
const std::vector<std::pair<std::string, std::string>> kTimeout2s = {
    {"X-Prometheus-Scrape-Timeout-Seconds", "2"}};

// The collection's lines of one scrape, time stamps removed.
std::vector<std::string> CollectionLines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  // `inside` turns on before the start line is pushed and off only after the completed line is
  // pushed, so both marker lines are kept; a log with several collections yields all their blocks
  // one after another.
  bool inside = false;
  // The pattern also removes the space after the closing quote, so `time="…" level=info` becomes
  // `level=info`, and two runs' lines can compare equal.
  static const std::regex time(R"(time="[^"]*" )");
  for (std::string line; std::getline(in, line);) {
    if (line.find("Starting metrics collection") != std::string::npos) inside = true;
    if (inside) lines.push_back(std::regex_replace(line, time, ""));
    if (line.find("Metrics collection completed") != std::string::npos) inside = false;
  }
  return lines;
}

// Three healthy domains (one serving stats over HTTP) next to three servers that never answer in
// full: two silent and one with drip on.
TEST(ScrapeDeadline, StuckStatsServersAreCutOffAndTheHealthyAnswered) {
  TempDir dir;
  Uwsgi alpha(dir.path(), "alpha");
  Uwsgi bravo(dir.path(), "bravo", {.statsHttp = true});
  Uwsgi charlie(dir.path(), "charlie");
  SilentUnixServer mute1(dir.path(), dir / "mute1.sock");
  SilentUnixServer mute2(dir.path(), dir / "mute2.sock");
  SilentUnixServer trickle(dir.path(), dir / "trickle.sock", /*drip=*/true);
  ExporterOptions o = WithSockets({{"alpha", alpha.statsAddress()},
                                   {"bravo", bravo.statsAddress()},
                                   {"charlie", charlie.statsAddress()},
                                   {"mute1", dir / "mute1.sock"},
                                   {"mute2", dir / "mute2.sock"},
                                   {"trickle", dir / "trickle.sock"}});
  o.args = {"--extended_metrics"};
  Exporter e(dir, o);

  // The whole scrape is timed, stuck servers included.
  auto started = Clock::now();
  auto r = Get(e.port(), "/metrics", kTimeout2s);
  auto took = Clock::now() - started;
  ASSERT_EQ(r.status, 200) << r.raw;
  // The deadline is the 2 s time-out less the default 500 ms margin.
  EXPECT_LT(took, 2s);
  // The lower bound shows the scrape waited on the stuck servers close to the 1.5 s deadline,
  // rather than giving them up early.
  EXPECT_GT(took, 1300ms);

  // Series maps each series, labels included, to its value; operator[] on a missing name inserts
  // and returns 0.
  auto series = Series(r.body);
  // Each healthy domain is up and reports the worker ids 0 and 1.
  for (std::string healthy : {"alpha", "bravo", "charlie"}) {
    EXPECT_EQ(series["uwsgi_up{domain=\"" + healthy + "\"}"], 1) << healthy;
    for (std::string worker : {"0", "1"})
      EXPECT_TRUE(series.contains("uwsgi_worker_requests{domain=\"" + healthy +
                                  "\",worker_id=\"" + worker + "\"}"))
          << healthy << " worker " << worker << "\n"
          << r.body;
  }
  // Each stuck domain is reported down, has no app series, and gets its own log line naming its
  // socket path twice and the deadline as the cause.
  for (std::string stuck : {"mute1", "mute2", "trickle"}) {
    EXPECT_EQ(series["uwsgi_up{domain=\"" + stuck + "\"}"], 0) << stuck;
    EXPECT_FALSE(series.contains("uwsgi_app_requests{domain=\"" + stuck + "\"}")) << stuck;
    EXPECT_NE(e.Stderr().find("Failed to collect metrics from " + dir / stuck +
                              ".sock: failed to read from socket " + dir / stuck +
                              ".sock: read: scrape deadline passed"),
              std::string::npos)
        << stuck << "\n"
        << e.Stderr();
  }
  // The answer stays valid exposition text even with three failed domains.
  ExpectPromtoolAccepts(dir, r.body);

  // A probe of a stuck domain fails its own scrape in time; a healthy one
  // answers its domain alone.
  started = Clock::now();
  // The same 2 s header applies to a single-domain probe.
  auto stuck = Get(e.port(), "/probe?domain=trickle", kTimeout2s);
  EXPECT_LT(Clock::now() - started, 2s);
  // A probe whose only domain fails answers 503 with a message, not an empty 200.
  EXPECT_EQ(stuck.status, 503);
  EXPECT_EQ(stuck.body, "the stats server of domain \"trickle\" could not be read\n");
  // Stop returns the exporter's exit status; 0 means it shut down cleanly.
  EXPECT_EQ(e.Stop(), 0);
}

// Fixed documents, so that the two runs can be compared line for line and
// value for value: a live uWSGI's counters and lengths move between them.
TEST(ScrapeDeadline, ParallelReadsLogAndAnswerLikeSequentialOnes) {
  TempDir dir;
  FixedStatsServer alpha(dir.path(), "alpha", FixturePath("unix-2w-idle.json"));
  FixedStatsServer bravo(dir.path(), "bravo", FixturePath("http-4w4t-2apps-cache.http"),
                         /*http=*/true);
  FixedStatsServer charlie(dir.path(), "charlie", FixturePath("unix-4w-cheaper-extras.json"));
  // delta points at a socket that does not exist, so every run holds one failed domain.
  Sockets sockets = {{"alpha", alpha.address()},
                     {"bravo", bravo.address()},
                     {"charlie", charlie.address()},
                     {"delta", dir / "missing.sock"}};
  std::map<std::string, std::vector<std::string>> logs;
  std::map<std::string, std::map<std::string, double>> answers;
  // One run reads the domains one at a time, the other with up to eight at once; each starts a
  // fresh exporter in the same directory.
  for (std::string n : {"1", "8"}) {
    ExporterOptions o = WithSockets(sockets);
    o.args = {"--fetch_concurrency", n};
    Exporter e(dir, o);
    auto r = Get(e.port(), "/metrics");
    ASSERT_EQ(r.status, 200);
    answers[n] = Series(r.body);
    // Waits until at least the collection's start line shows on stderr.
    ASSERT_TRUE(WaitFor([&] { return !CollectionLines(e.Stderr()).empty(); }));
    logs[n] = CollectionLines(e.Stderr());
    EXPECT_EQ(e.Stop(), 0);
  }
  // Equal logs mean the parallel run writes each domain's block whole and in name order, not in
  // the order reads finish.
  EXPECT_EQ(logs["1"], logs["8"]);
  EXPECT_EQ(answers["1"], answers["8"]);
  // Every domain's block, the failed one included, in the order of the names.
  std::string joined;
  // Joined so ExpectInOrder can search one text for the markers in sequence.
  for (const auto& l : logs["8"]) joined += l + "\n";
  ExpectInOrder(joined, {"Collecting metrics from alpha", "Successfully collected all metrics from alpha",
                         "Collecting metrics from bravo", "Successfully collected all metrics from bravo",
                         "Collecting metrics from charlie", "Processing worker 2 metrics",
                         "Successfully collected all metrics from charlie",
                         "Collecting metrics from delta", "socket does not exist",
                         "Metrics collection completed"});
}

TEST(Probe, AnswersOneConfiguredDomainAndRefusesAnythingElse) {
  TempDir dir;
  Uwsgi alpha(dir.path(), "alpha");
  Uwsgi bravo(dir.path(), "bravo");
  ExporterOptions o = WithSockets({{"alpha", alpha.statsAddress()}, {"bravo", bravo.statsAddress()}});
  o.args = {"--extended_metrics"};
  Exporter e(dir, o);

  // Asked for gzip, the probe compresses its answer.
  auto one = Get(e.port(), "/probe?domain=alpha", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.headers["content-encoding"], "gzip");
  // Fetched again without gzip so the body can be parsed.
  auto plain = Get(e.port(), "/probe?domain=alpha");
  ASSERT_EQ(plain.status, 200);
  auto series = Series(plain.body);
  EXPECT_EQ(series["uwsgi_up{domain=\"alpha\"}"], 1);
  EXPECT_TRUE(series.contains("uwsgi_worker_requests{domain=\"alpha\",worker_id=\"1\"}"));
  // Every series carries domain alpha, and the exporter's build info is left out of a probe.
  for (const auto& [name, value] : series) {
    EXPECT_NE(name.find("domain=\"alpha\""), std::string::npos) << name;
    EXPECT_EQ(name.find("velkor_build_info"), std::string::npos) << name;
  }
  ExpectPromtoolAccepts(dir, plain.body);

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A missing, renamed or repeated domain parameter or a bad percent escape gives 400; a name that
  // is not configured gives 404.
  for (const auto& c : std::vector<Case>{
           {"/probe", 400, "the domain parameter is missing\n"},
           {"/probe?module=alpha", 400, "the domain parameter is missing\n"},
           {"/probe?domain=alpha&domain=bravo", 400,
            "the domain parameter is given more than once\n"},
           {"/probe?domain=%zz", 400, "malformed query\n"},
           {"/probe?domain=charlie", 404, "unknown domain \"charlie\"\n"},
           // An address is only ever a domain's name, never where to connect.
           {"/probe?domain=" + alpha.statsAddress(), 404,
            "unknown domain \"" + alpha.statsAddress() + "\"\n"},
       }) {
    auto r = Get(e.port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  EXPECT_EQ(e.Stop(), 0);
}

// One bucket for the metrics path and /probe: the probe finds it emptied.
// A probe refused for its domain takes nothing from it.
TEST(Probe, SharesTheMetricsPathsRateLimit) {
  TempDir dir;
  Uwsgi alpha(dir.path(), "alpha");
  ExporterOptions o = WithSockets({{"alpha", alpha.statsAddress()}});
  // A bucket of one token that refills only after 1000 h, so a single allowed scrape empties it
  // for the rest of the test.
  o.args = {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "1000h"};
  Exporter e(dir, o);
  // Refused probes are not rate limited, and they take no token: /metrics still gets 200 after all
  // three.
  for (const char* refused : {"/probe?domain=nope", "/probe", "/probe?domain=%zz"})
    EXPECT_NE(Get(e.port(), refused).status, 429) << refused;
  EXPECT_EQ(Get(e.port(), "/metrics").status, 200);
  auto probe = Get(e.port(), "/probe?domain=alpha");
  // The /metrics scrape took the only token, so this probe is refused.
  EXPECT_EQ(probe.status, 429);
  EXPECT_EQ(probe.body, "rate limited");
  // /healthz lies outside the bucket.
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  EXPECT_EQ(e.Stop(), 0);
}

}  // namespace
