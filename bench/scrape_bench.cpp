// Scrape overhead, memory and start-up of the real binary against real uWSGI
// instances. Prints ratios beside their goals; asserts nothing.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "exporter.h"
#include "support.h"

namespace {

using namespace support;
using Clock = std::chrono::steady_clock;

// Converts any steady_clock duration to microseconds as a double, keeping fractions of a
// microsecond.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The vector is taken by value, so sorting leaves the caller's samples in round order; with an
// even count the upper middle is returned, e.g. of four samples the third smallest.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One reported result: the measured value, the goal as printed text, and whether the value met it.
struct Row {
  std::string name;
  double value;
  std::string goal;
  bool met;
};
// Every Report call appends its row here, in call order.
std::vector<Row> g_rows;

void Report(std::string name, double value, std::string goal, bool met) {
  std::printf("  %-58s %10.3f   goal %-10s %s\n", name.c_str(), value, goal.c_str(),
              met ? "met" : "MISSED");
  std::fflush(stdout);
  g_rows.push_back({std::move(name), value, std::move(goal), met});
}

std::string ReadStats(const std::string& address) {
  if (address.find(':') == std::string::npos) return ReadUnixSocket(address);
  return Get(std::stoi(address.substr(address.rfind(':') + 1)), "/").body;
}

// Reads every instance's document raw, at most concurrency at once (threads
// taking the next instance, as the exporter's do); the bytes read.
std::size_t RawReads(const std::vector<std::unique_ptr<Uwsgi>>& instances, int concurrency) {
  // next hands out instance indexes: fetch_add gives each thread a distinct one, so every instance
  // is read exactly once whatever the thread count, and bytes sums the sizes atomically.
  std::atomic<std::size_t> next{0}, bytes{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < instances.size();)
      bytes += ReadStats(instances[i]->statsAddress()).size();
  };
  // Only concurrency minus one helpers are started, capped by the instance count, because the
  // calling thread also runs work; e.g. concurrency 8 over 10 instances gives 7 helpers plus the
  // caller, and one instance gives none.
  std::vector<std::jthread> helpers;
  for (int n = 1; n < std::min<int>(concurrency, static_cast<int>(instances.size())); ++n)
    helpers.emplace_back(work);
  work();
  // Clearing the jthreads joins them, so every read has finished and bytes is final before it is
  // returned.
  helpers.clear();
  return bytes;
}

// A scrape beside the physical limit measured in the same rounds: the same
// documents read raw with the same concurrency, plus one /healthz round trip.
void ScrapeOverhead(const TempDir& dir, const std::string& label,
                    std::vector<std::unique_ptr<Uwsgi>>& instances, int rounds, int concurrency,
                    double goal) {
  // The exporter gets the same fetch concurrency as RawReads and names the instances d0, d1 and so
  // on, so both sides read the same documents in the same way.
  ExporterOptions o;
  o.level = "warn";
  o.args = {"--fetch_concurrency", std::to_string(concurrency)};
  for (std::size_t i = 0; i < instances.size(); ++i)
    o.sockets["d" + std::to_string(i)] = instances[i]->statsAddress();
  Exporter e(dir, o);
  std::vector<double> raw, health, scrape;
  std::size_t docBytes = 0;
  // Each round runs raw reads, health check and scrape back to back, so all three see the
  // instances in about the same state.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    docBytes = RawReads(instances, concurrency);
    auto t1 = Clock::now();
    // The /healthz round trip measures the HTTP cost of reaching the exporter without any
    // fetching; added to the raw reads, it is the floor a scrape is held against.
    Get(e.port(), "/healthz");
    auto t2 = Clock::now();
    auto s = Get(e.port(), "/metrics");
    auto t3 = Clock::now();
    if (s.status != 200) std::fprintf(stderr, "scrape failed\n");
    raw.push_back(Micros(t1 - t0));
    health.push_back(Micros(t2 - t1));
    scrape.push_back(Micros(t3 - t2));
  }
  // A ratio of medians: e.g. scrape 1150 us over raw 900 us plus healthz 100 us gives 1.15, which
  // just meets a goal of 1.15.
  double ratio = Median(scrape) / (Median(raw) + Median(health));
  std::string how = fmt::format("{}, fetch_concurrency {}", label, concurrency);
  std::printf("  %s: raw reads %.0f us (%zu bytes), healthz %.0f us, scrape %.0f us\n",
              how.c_str(), Median(raw), docBytes, Median(health), Median(scrape));
  Report("scrape / (raw reads + healthz), " + how, ratio, fmt::format("<= {}", goal),
         ratio <= goal);
  e.Stop();
}

// The extended set beside the five, on the same instances: two exporters,
// scraped in turn.
void ExtendedOverFive(const std::string& label, std::vector<std::unique_ptr<Uwsgi>>& instances,
                      int rounds, std::optional<double> goal) {
  // extended is a copy of five with extended_metrics added to its YAML, so the two exporters
  // differ in that one setting and read the same instances.
  ExporterOptions five;
  five.level = "warn";
  for (std::size_t i = 0; i < instances.size(); ++i)
    five.sockets["d" + std::to_string(i)] = instances[i]->statsAddress();
  ExporterOptions extended = five;
  extended.extraYaml = "extended_metrics: true\n";
  TempDir d1, d2;
  // Each exporter gets its own temporary directory, so their files stay apart.
  Exporter e5(d1, five), ex(d2, extended);
  std::vector<double> t5, tx;
  std::size_t bytes5 = 0, bytesx = 0;
  // Taking the two scrapes in turn within each round spreads any drift in instance load over both
  // exporters alike.
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    bytes5 = Get(e5.port(), "/metrics").body.size();
    auto t1 = Clock::now();
    bytesx = Get(ex.port(), "/metrics").body.size();
    auto t2 = Clock::now();
    t5.push_back(Micros(t1 - t0));
    tx.push_back(Micros(t2 - t1));
  }
  double ratio = Median(tx) / Median(t5);
  std::printf("  %s: five %.0f us (%zu bytes), extended %.0f us (%zu bytes)\n", label.c_str(),
              Median(t5), bytes5, Median(tx), bytesx);
  // Without a goal the row prints "-" as its goal and always counts as met.
  Report("extended scrape / five-metric scrape, " + label, ratio,
         goal ? fmt::format("<= {}", *goal) : "-", !goal || ratio <= *goal);
  e5.Stop();
  ex.Stop();
}

}  // namespace

// Steady scrapes of 10 instances for a while; RSS is sampled as it goes.
int Soak(int seconds) {
  TempDir dir;
  std::vector<std::unique_ptr<Uwsgi>> instances;
  ExporterOptions o;
  o.level = "warn";
  for (int i = 0; i < 10; ++i) {
    instances.push_back(std::make_unique<Uwsgi>(dir.path(), "s" + std::to_string(i),
                                                Uwsgi::Options{.processes = 8}));
    o.sockets["d" + std::to_string(i)] = instances.back()->statsAddress();
  }
  Exporter e(dir, o);
  // The warm-up lets buffers reach their working size before the first RSS sample, so growth
  // reflects steady scraping rather than start-up.
  for (int i = 0; i < 100; ++i) Get(e.port(), "/metrics");  // warm-up
  long first = RssKiB(e.process().pid()), peak = first;
  // nextSample starts equal to start, so the first pass through the loop samples at once, and
  // every 30 seconds after that.
  auto start = Clock::now(), nextSample = start;
  long scrapes = 0, failures = 0;
  // Scrapes run back to back without pause until the time is up; each status other than 200 counts
  // as one failure.
  while (Clock::now() - start < std::chrono::seconds(seconds)) {
    failures += Get(e.port(), "/metrics").status != 200;
    ++scrapes;
    if (Clock::now() >= nextSample) {
      long rss = RssKiB(e.process().pid());
      peak = std::max(peak, rss);
      std::printf("  %4.0f s: RSS %ld KiB after %ld scrapes\n",
                  std::chrono::duration<double>(Clock::now() - start).count(), rss, scrapes);
      std::fflush(stdout);
      nextSample += std::chrono::seconds(30);
    }
  }
  long last = RssKiB(e.process().pid());
  std::printf(
      "  soak: %ld scrapes in %d s, %ld failed; RSS first %ld KiB, last %ld KiB, peak %ld KiB\n",
      scrapes, seconds, failures, first, last, peak);
  // RSS is in KiB, so the 1 MiB goal is 1024 KiB; e.g. first 6000, last 6900 reports 0.879 MiB,
  // met.
  Report("RSS growth over the soak (MiB)", (last - first) / 1024.0, "<= 1", last - first <= 1024);
  e.Stop();
  // The exit status reflects failed scrapes only; the RSS row is printed but does not change it.
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  // "soak N" runs only the soak, for N seconds; otherwise the first argument, if given, is the
  // number of rounds, 50 by default.
  if (argc > 2 && std::string(argv[1]) == "soak") return Soak(std::atoi(argv[2]));
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  TempDir dir;
  std::printf("velkor scrape benchmarks (%d rounds each, medians)\n", rounds);

  // One instance of 64 workers x 8 threads: a ~160 kB document.
  {
    std::vector<std::unique_ptr<Uwsgi>> big;
    big.push_back(
        std::make_unique<Uwsgi>(dir.path(), "big", Uwsgi::Options{.processes = 64, .threads = 8}));
    ScrapeOverhead(dir, "1 x 64w8t", big, rounds, 1, 1.15);
  }

  // The extended set on the largest document: 128 workers x 16 threads.
  {
    std::vector<std::unique_ptr<Uwsgi>> xl;
    xl.push_back(
        std::make_unique<Uwsgi>(dir.path(), "xl", Uwsgi::Options{.processes = 128, .threads = 16}));
    ExtendedOverFive("1 x 128w16t", xl, rounds, 1.3);
  }

  std::vector<std::unique_ptr<Uwsgi>> all;
  // Instances pile up across the rows: k = 10 reuses the first and starts nine more, k = 50 adds
  // forty, so all holds 50 afterwards.
  for (int k : {1, 10, 50}) {
    while (static_cast<int>(all.size()) < k)
      all.push_back(std::make_unique<Uwsgi>(dir.path(), "i" + std::to_string(all.size()),
                                            Uwsgi::Options{.processes = 8}));
    // Borrow the first k instances for this row.
    std::vector<std::unique_ptr<Uwsgi>> borrowed(std::make_move_iterator(all.begin()),
                                                 std::make_move_iterator(all.begin() + k));
    // The single-fetcher row runs for every k; the 8-fetcher row only where more than one instance
    // can be read in parallel.
    ScrapeOverhead(dir, fmt::format("{} x 8w", k), borrowed, rounds, 1, 1.15);
    if (k > 1) ScrapeOverhead(dir, fmt::format("{} x 8w", k), borrowed, rounds, 8, 1.2);
    // Moving the pointers back puts each instance in its old slot of all, which the later extended
    // row and the memory block read from.
    std::move(borrowed.begin(), borrowed.end(), all.begin());
  }

  // The 50-instance extended comparison is printed without a goal.
  ExtendedOverFive("50 x 8w", all, rounds, std::nullopt);

  // Ten instances of 64 workers, read side by side.
  {
    std::vector<std::unique_ptr<Uwsgi>> wide;
    for (int i = 0; i < 10; ++i)
      wide.push_back(std::make_unique<Uwsgi>(dir.path(), "w" + std::to_string(i),
                                             Uwsgi::Options{.processes = 64}));
    ScrapeOverhead(dir, "10 x 64w", wide, rounds, 1, 1.15);
    ScrapeOverhead(dir, "10 x 64w", wide, rounds, 8, 1.2);
  }

  // Memory: idle, then after 1000 scrapes of 10 instances.
  {
    // The memory exporter reads the first ten instances of all, which are still running.
    ExporterOptions o;
    o.level = "warn";
    for (int i = 0; i < 10; ++i)
      o.sockets["d" + std::to_string(i)] = all[static_cast<std::size_t>(i)]->statsAddress();
    Exporter e(dir, o);
    // The short sleep lets the exporter settle before the idle RSS sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long idle = RssKiB(e.process().pid());
    for (int i = 0; i < 100; ++i) Get(e.port(), "/metrics");  // warm-up: buffers reach their size
    long warm = RssKiB(e.process().pid());
    for (int i = 0; i < 1000; ++i) Get(e.port(), "/metrics");
    long after = RssKiB(e.process().pid());
    std::printf("  RSS: idle %ld KiB, after 100 scrapes %ld KiB, after 1100 scrapes %ld KiB\n",
                idle, warm, after);
    // The idle goal of 8 MiB is 8192 KiB.
    Report("RSS at idle (MiB)", idle / 1024.0, "<= 8", idle <= 8 * 1024);
    Report("RSS growth over 1000 scrapes of 10 instances (MiB)", (after - warm) / 1024.0, "<= 1",
           after - warm <= 1024);
    e.Stop();
  }

  // Start-up: process start to the listening line.
  {
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
      TempDir d;
      ::mkdir((d / "config").c_str(), 0755);
      // The configuration lists no sockets and takes a free port, so start-up involves no
      // fetching; its log goes to a file in the same temporary directory.
      WriteFile(d / "config/velkor.yaml", "log:\n  log_path: " + d / "v.log\nport: " +
                                              std::to_string(FreePort()) + "\nsockets: {}\n");
      auto t0 = Clock::now();
      Process p({BinaryPath(), "-c", d / "config/velkor.yaml"}, d.path(), d / "out", d / "err");
      // The stdout file is polled every 200 us for "Listening", giving up after 5 seconds, so a
      // run that never listens records about 5000 ms.
      while (ReadFile(d / "out").find("Listening") == std::string::npos &&
             Clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      times.push_back(Micros(Clock::now() - t0) / 1000.0);
      // The process is stopped and waited for before the next run, so only one copy runs at a
      // time.
      p.Signal(SIGTERM);
      p.Wait();
    }
    Report("start-up to the listening line (ms)", Median(times), "<= 20", Median(times) <= 20);
  }
  return 0;
}
