// Tests whose subject is threads sharing state in the running exporter:
// concurrent clients, scrapes and probes, floods of connections, a stop
// under load. This program carries the ctest label "concurrency", which
// the ThreadSanitizer pass runs: a test of that kind belongs here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "exporter.h"
#include "text.h"

namespace {

using namespace support;

// This header sets a 2-second scrape timeout on each hammering request, so a probe of a stopped
// instance cannot hold a thread for long.
const std::vector<std::pair<std::string, std::string>> kTimeout2s = {
    {"X-Prometheus-Scrape-Timeout-Seconds", "2"}};

// A connection that sent half a request head and never finishes it.
int OpenIdle(int port) {
  // Returns -1 if the connection fails. Otherwise it sends the 32 bytes of a request line and a
  // Host header, 21 + 2 + 7 + 2, with no blank line, so the head never ends. MSG_NOSIGNAL keeps a
  // closed peer from raising SIGPIPE in the test.
  int fd = Connect(port);
  if (fd < 0) return -1;
  ::send(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 32, MSG_NOSIGNAL);
  return fd;
}

// Both signals must log the same shutdown sequence in order. Standard output must end with the
// shutdown line, which has no trailing newline.
TEST(Lifecycle, SignalsStopGracefully) {
  struct Case {
    int signo;
    const char* name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    TempDir dir;
    Exporter e(dir);
    ASSERT_EQ(Get(e.port(), "/healthz").status, 200) << e.Stderr();
    EXPECT_EQ(e.Stop(c.signo), 0);
    ExpectInOrder(e.Log(), {std::string("service received signal: ") + c.name, "Stopping Server",
                            "Shutting down server...", "Server gracefully stopped",
                            "Exit exporter server completed"});
    EXPECT_EQ(e.Stdout(), "Listening and serving velkor on [http://127.0.0.1:" +
                              std::to_string(e.port()) + "]\nShutting down server...");
  }
}

TEST(Http, ConcurrentRequestsAreServedTogether) {
  TempDir dir;
  Exporter e(dir);
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> ts;
    // 16 threads of 10 requests each give 160. The jthreads join when the block ends, before ok is
    // read.
    for (int i = 0; i < 16; ++i)
      ts.emplace_back([&] {
        for (int j = 0; j < 10; ++j)
          if (Get(e.port(), j % 2 ? "/healthz" : "/metrics").status == 200) ++ok;
      });
  }
  EXPECT_EQ(ok, 160);
  EXPECT_EQ(e.Stop(), 0);
}

TEST(Collection, ConcurrentScrapesDoNotOverlap) {
  TempDir dir;
  Uwsgi a(dir.path(), "alpha");
  Exporter e(dir, Sockets{{"alpha", a.statsAddress()}});
  std::vector<Response> rs(4);
  {
    std::vector<std::jthread> ts;
    // Four scrapes are started at the same time.
    for (auto& r : rs) ts.emplace_back([&] { r = Get(e.port(), "/metrics"); });
  }
  for (const auto& r : rs) {
    EXPECT_EQ(r.status, 200);
    // Seven series each: 2 for the instance, 2 workers × 2 per worker, and 1 app total.
    EXPECT_EQ(Series(r.body).size(), 7u) << r.body;  // 2 + 2 workers x 2 + 1
  }
  auto marks = CollectionMarks(e.Stderr());
  // 4 scrapes × 2 marks each. Strict start/end alternation shows that the collections ran one
  // after another.
  ASSERT_EQ(marks.size(), 8u);
  for (std::size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(marks[i], i % 2 ? "end" : "start");
  e.Stop();
}

TEST(Faults, IdleConnectionsDoNotStarveScrapes) {
  TempDir dir;
  Uwsgi u(dir.path(), "alpha");
  Exporter e(dir, Sockets{{"alpha", u.statsAddress()}});
  std::vector<int> idle;
  // 500 connections that each hold half a request head.
  for (int i = 0; i < 500; ++i) {
    int fd = OpenIdle(e.port());
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), 500u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get(e.port(), "/metrics").status, 200);
    EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  }
  // A stop closes them all within the deadline.
  EXPECT_EQ(e.Stop(), 0);
  // The test closes its ends only after the stop, so the exporter had to end those connections
  // itself.
  for (int fd : idle) ::close(fd);
  EXPECT_NE(e.Log().find("Server gracefully stopped"), std::string::npos);
}

TEST(Faults, HealthAnswersWhileAScrapeWaits) {
  TempDir dir;
  std::string sock = dir / "silent.sock";
  // The stats server behind this socket never answers, so the scrape waits until its read times
  // out.
  SilentUnixServer silent(dir.path(), sock);
  Exporter e(dir, Sockets{{"silent", sock}});
  std::atomic<bool> scraped{false};
  std::jthread scrape([&] {
    Get(e.port(), "/metrics");
    scraped = true;
  });
  // The scrape is waiting on the silent stats server.
  ASSERT_TRUE(WaitFor([&] {
    return e.Stderr().find("Starting metrics collection") != std::string::npos;
  })) << e.Stderr();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(e.port(), "/").status, 200);
  // Health and the landing page must answer within 1 second while the scrape is still blocked.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(scraped);  // still waiting on the silent stats server
  scrape.join();
  EXPECT_NE(e.Stderr().find("failed to read from socket " + sock + ": read: i/o timeout"),
            std::string::npos)
      << e.Stderr();
  e.Stop();
}

TEST(Faults, StopUnderLoad) {
  TempDir dir;
  Uwsgi u(dir.path(), "alpha");
  Exporter e(dir, Sockets{{"alpha", u.statsAddress()}});
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      for (int n = 0; n < 2000 && !stop; ++n)
        if (Get(e.port(), n % 2 ? "/metrics" : "/healthz").status == 200) ++ok;
    });
  std::this_thread::sleep_for(500ms);
  // On failure this prints standard error from the first ThreadSanitizer warning onward. When
  // there is none, find gives npos, min picks size(), and substr(size()) is empty.
  EXPECT_EQ(e.Stop(), 0) << e.Stderr().substr(
      std::min(e.Stderr().size(), e.Stderr().find("WARNING: ThreadSanitizer")));
  // The flag stops the client loops, and clear() joins their threads before ok is read.
  stop = true;
  clients.clear();
  EXPECT_GT(ok, 10);
  EXPECT_NE(e.Log().find("Exit exporter server completed"), std::string::npos);
}

TEST(FrontDoor, AFloodOfUnfinishedRequestsCannotSilenceTheExporter) {
  TempDir dir;
  Uwsgi a(dir.path(), "alpha");
  ExporterOptions o = WithSockets({{"alpha", a.statsAddress()}});
  // A flood that held the slots would hold them for the header time-out:
  // answers in well under it show that it does not (with room for a slow,
  // instrumented build on a busy machine).
  o.args = {"--max_connections", "256", "--header_timeout", "5s"};
  // 2000 unfinished heads are sent against a limit of 256 connections with a 5-second header
  // timeout.
  Exporter e(dir, o);

  std::vector<int> held;
  for (int i = 0; i < 2000; ++i) {
    int fd = Connect(e.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n");  // the head never ends
    held.push_back(fd);
  }
  Response health, metrics;
  // 2500 ms is half the header timeout, so an answer in time shows that the held connections did
  // not block new ones.
  EXPECT_LT(Took([&] { health = Get(e.port(), "/healthz"); }), 2500ms);
  EXPECT_LT(Took([&] { metrics = Get(e.port(), "/metrics"); }), 2500ms);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("uwsgi_app_requests{domain=\"alpha\"}"), std::string::npos);

  // Those made room for are closed at once, the rest by the header time-out.
  int open = 0;
  for (int fd : held) {
    // At most 256 connections may still be open after 100 ms, one per slot.
    if (!ClosedWithin(fd, 100ms)) ++open;
  }
  EXPECT_LE(open, 256);
  // After the 5-second header timeout, every held connection must be closed within 2 more seconds.
  std::this_thread::sleep_for(5s);
  for (int fd : held) {
    EXPECT_TRUE(ClosedWithin(fd, 2s));
    ::close(fd);
  }
  EXPECT_NE(e.Log().find("connection(s) at the limit of 256 open connections (max_connections)"),
            std::string::npos)
      << e.Log().substr(0, 3000);
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  EXPECT_EQ(e.Stop(), 0);
}

TEST(Probe, ConcurrentScrapesAndProbesWhileInstancesRestart) {
  TempDir dir;
  // Held in an optional so the instance can be destroyed and rebuilt in place at the same address.
  std::optional<Uwsgi> alpha(std::in_place, dir.path(), "alpha");
  Uwsgi bravo(dir.path(), "bravo");
  const std::string alphaAddress = alpha->statsAddress();
  ExporterOptions o = WithSockets({{"alpha", alphaAddress}, {"bravo", bravo.statsAddress()}});
  o.args = {"--extended_metrics", "--fetch_concurrency", "2"};
  Exporter e(dir, o);

  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  auto hammer = [&](std::string target, std::vector<int> allowed) {
    for (int i = 0; i < 5000 && !done; ++i) {
      int status = Get(e.port(), target, kTimeout2s).status;
      if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) ++unexpected;
    }
  };
  {
    std::jthread s1(hammer, "/metrics", std::vector<int>{200});
    std::jthread s2(hammer, "/metrics", std::vector<int>{200});
    // Only the alpha probe may return 503, because alpha is the instance being restarted while the
    // threads run. Every other status counts as unexpected.
    std::jthread p1(hammer, "/probe?domain=alpha", std::vector<int>{200, 503});
    std::jthread p2(hammer, "/probe?domain=bravo", std::vector<int>{200});
    for (int round = 0; round < 2; ++round) {
      // Two rounds of stopping alpha, leaving it down for 300 ms, and starting it again. The same
      // stats address lets the exporter find it again.
      alpha->Stop();
      alpha.reset();
      std::this_thread::sleep_for(300ms);
      alpha.emplace(dir.path(), "alpha");
      ASSERT_EQ(alpha->statsAddress(), alphaAddress);
    }
    done = true;
  }
  EXPECT_EQ(unexpected, 0);
  // After the restarts, alpha must probe healthy again.
  EXPECT_EQ(Get(e.port(), "/probe?domain=alpha").status, 200);
  EXPECT_EQ(e.Stop(), 0);
}

}  // namespace
