// Faults and load: idle connections, huge and dying stats servers, a full
// disk, a removed log directory, a stop under load.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "exporter.h"

namespace {

using namespace support;

TEST(Faults, FullDiskForTheLogKeepsServing) {
  TempDir dir;
  std::filesystem::create_directories(dir / "log");
  std::filesystem::create_symlink("/dev/full", dir / "log/velkor.log");
  Exporter e(dir);
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(e.port(), "/metrics").status, 200);
  EXPECT_EQ(e.Stop(), 0);
  EXPECT_NE(e.Stderr().find("Failed to write to log, write " +
                            dir / "log/velkor.log: No space left on device\n"),
            std::string::npos)
      << e.Stderr();
}

TEST(Faults, LogDirectoryRemovedWhileRunning) {
  TempDir dir;
  ExporterOptions o;
  o.maxSize = "200B";  // rotations keep asking the file system
  Exporter e(dir, o);
  std::filesystem::remove_all(dir / "log");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(e.port(), "/metrics").status, 200);
  EXPECT_EQ(e.Stop(), 0);
  EXPECT_NE(e.Stderr().find("Failed to write to log, "), std::string::npos) << e.Stderr();
}

}  // namespace

namespace {

// A stats document of 300 000 workers (4 MB) would make 1.5 million series:
// past max_series_per_domain that domain fails like an unreadable one,
// before anything is built, the other domain is answered, and the memory of
// the read goes back.
TEST(Faults, DocumentBeyondTheSeriesBoundFailsItsDomain) {
  TempDir dir;
  std::string workers;
  for (int i = 0; i < 300000; ++i)
    workers += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + "}";
  WriteFile(dir / "huge.json", "{\"workers\":[" + workers + "]}");
  FixedStatsServer huge(dir.path(), "huge", dir / "huge.json");
  FixedStatsServer small(dir.path(), "small", FixturePath("unix-2w-inflight.json"));
  struct Case {
    std::vector<std::string> args;
    std::string limit;
  } cases[] = {{{}, "100000"}, {{"--max_series_per_domain", "50"}, "50"}};
  for (const auto& c : cases) {
    ExporterOptions o = WithSockets({{"huge", huge.address()}, {"small", small.address()}});
    o.level = "info";
    o.args = c.args;
    o.args.push_back("--extended_metrics");
    Exporter e(dir, o);
    ASSERT_EQ(Get(e.port(), "/metrics").status, 200);  // a first scrape, for the steady size
    long before = RssKiB(e.process().pid());
    auto r = Get(e.port(), "/metrics");
    ASSERT_EQ(r.status, 200);
    auto series = Series(r.body);
    EXPECT_EQ(series["uwsgi_up{domain=\"huge\"}"], 0) << c.limit;
    if (c.limit == "100000") {
      EXPECT_EQ(series["uwsgi_up{domain=\"small\"}"], 1);
    }
    EXPECT_EQ(series.count("uwsgi_worker_requests{domain=\"huge\",worker_id=\"0\"}"), 0u);
    EXPECT_LT(r.body.size(), 1u << 20);
    EXPECT_NE(e.Stderr().find("Failed to collect metrics from " + huge.address() +
                              ": the stats document makes more series than "
                              "max_series_per_domain allows"),
              std::string::npos);
    EXPECT_NE(e.Stderr().find("the limit is " + c.limit + ")"), std::string::npos) << e.Stderr();
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory in quarantine
    // What the read and the decode took goes back, but for what malloc keeps
    // in its per-thread arenas for the next scrape (some 30 MiB here; the
    // series of 300 000 workers would be hundreds), and it does not grow.
    for (int i = 0; i < 3; ++i) {
      (void)Get(e.port(), "/metrics");
      EXPECT_LT(RssKiB(e.process().pid()) - before, 48 * 1024) << "KiB kept after the scrape";
    }
#else
    (void)before;
#endif
    EXPECT_EQ(e.Stop(), 0);
  }
}

}  // namespace
