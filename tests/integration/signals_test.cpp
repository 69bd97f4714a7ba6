// The operator signals against live uWSGI instances: harakiri kills, busy
// workers and cores, the age of a running request, the real accept backlog
// of a Unix request socket, and an instance that is down.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "exporter.h"

namespace {

using namespace support;

// A connection to a Unix socket that nobody accepts yet, or -1.
int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(OperatorSignals, LiveInstances) {
  TempDir dir;
  // a: harakiri after one second. b: one worker of two threads behind a Unix
  // request socket with a listen queue of 8. c: stopped before the scrape.
  Uwsgi a(dir.path(), "a", {.processes = 1, .extraArgs = {"--harakiri", "1"}});
  const std::string requests = dir / "b-app.sock";
  Uwsgi b(dir.path(), "b",
          {.processes = 1,
           .threads = 2,
           .extraArgs = {"--memory-report", "--socket", requests, "--listen", "8"}});
  Uwsgi c(dir.path(), "c");
  c.Stop();
  ExporterOptions o =
      WithSockets({{"a", a.statsAddress()}, {"b", b.statsAddress()}, {"c", c.statsAddress()}});
  o.extraYaml = "extended_metrics: true\n";
  Exporter e(dir, o);

  // Both of b's threads busy for eight seconds, and a's only worker stuck
  // until harakiri ends it.
  std::jthread slow1([&] { b.Request("/slow?8"); });
  std::jthread slow2([&] { b.Request("/slow?8"); });
  std::jthread stuck([&] { a.Request("/slow?5"); });
  const std::string busyCores = "uwsgi_worker_busy_cores{domain=\"b\",worker_id=\"0\"}";
  ASSERT_TRUE(WaitFor([&] { return Series(Get(e.port(), "/metrics").body)[busyCores] == 2; }))
      << Get(e.port(), "/metrics").body;
  // Five connections that nobody accepts: both threads are busy.
  std::vector<int> queued;
  for (int i = 0; i < 5; ++i) queued.push_back(ConnectUnix(requests));
  const std::string backlog =
      "uwsgi_socket_listen_backlog{domain=\"b\",socket=\"" + requests + "\"}";
  Response first;
  ASSERT_TRUE(WaitFor([&] {
    first = Get(e.port(), "/metrics");
    return Series(first.body)[backlog] == 5;
  })) << first.body;
  ASSERT_EQ(first.status, 200);
  auto s1 = Series(first.body);
  EXPECT_EQ(s1["uwsgi_up{domain=\"b\"}"], 1);
  EXPECT_EQ(s1["uwsgi_workers{domain=\"b\",status=\"busy\"}"], 1) << first.body;
  EXPECT_EQ(s1["uwsgi_worker_busy_cores{domain=\"b\",worker_id=\"0\"}"], 2) << first.body;
  EXPECT_GT(s1["uwsgi_worker_resident_memory_bytes{domain=\"b\",worker_id=\"0\"}"], 0);
  EXPECT_EQ(s1["uwsgi_socket_listen_backlog{domain=\"b\",socket=\"" + requests + "\"}"], 5)
      << first.body;
  EXPECT_EQ(s1["uwsgi_socket_listen_backlog_limit{domain=\"b\",socket=\"" + requests + "\"}"], 8);
  EXPECT_EQ(s1["uwsgi_socket_queue{domain=\"b\",proto=\"uwsgi\",socket=\"" + requests + "\"}"], 0);
  // The stopped instance: up 0 and its duration, nothing else.
  EXPECT_EQ(s1["uwsgi_up{domain=\"c\"}"], 0);
  EXPECT_TRUE(s1.contains("uwsgi_scrape_duration_seconds{domain=\"c\"}"));
  for (const auto& [series, value] : s1) {
    if (series.find("domain=\"c\"") == std::string::npos) continue;
    EXPECT_TRUE(series.starts_with("uwsgi_up{") ||
                series.starts_with("uwsgi_scrape_duration_seconds{"))
        << series;
  }
  ExpectPromtoolAccepts(dir, first.body);

  // The running requests' age grows from one scrape to a later one.
  const std::string age = "uwsgi_worker_oldest_request_age_seconds{domain=\"b\",worker_id=\"0\"}";
  EXPECT_GT(s1[age], 0);
  EXPECT_TRUE(WaitFor([&] { return Series(Get(e.port(), "/metrics").body)[age] > s1[age]; }, 5s))
      << s1[age];
  for (int fd : queued)
    if (fd >= 0) ::close(fd);

  // Harakiri checks once a second: the kill shows within a few.
  const std::string kills = "uwsgi_worker_harakiri_total{domain=\"a\",worker_id=\"0\"}";
  EXPECT_TRUE(WaitFor([&] { return Series(Get(e.port(), "/metrics").body)[kills] >= 1; }, 8s));
  e.Stop();
}

}  // namespace
