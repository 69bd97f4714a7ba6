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

int OpenIdle(int port) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  // Half a request head, never finished.
  ::send(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 32, MSG_NOSIGNAL);
  return fd;
}

TEST(Faults, IdleConnectionsDoNotStarveScrapes) {
  TempDir dir;
  Uwsgi u(dir.path(), "alpha");
  Exporter e(dir, Sockets{{"alpha", u.statsAddress()}});
  std::vector<int> idle;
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
  for (int fd : idle) ::close(fd);
  EXPECT_NE(e.Log().find("Server gracefully stopped"), std::string::npos);
}

TEST(Faults, HealthAnswersWhileAScrapeWaits) {
  TempDir dir;
  std::string sock = dir / "silent.sock";
  SilentUnixServer silent(dir.path(), sock);
  Exporter e(dir, Sockets{{"silent", sock}});
  std::atomic<bool> scraped{false};
  std::jthread scrape([&] {
    Get(e.port(), "/metrics");
    scraped = true;
  });
  std::this_thread::sleep_for(200ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(e.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(e.port(), "/").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_FALSE(scraped);  // still waiting on the silent stats server
  scrape.join();
  EXPECT_NE(e.Stderr().find("failed to read from socket " + sock + ": read: i/o timeout"),
            std::string::npos)
      << e.Stderr();
  e.Stop();
}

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
  EXPECT_EQ(e.Stop(), 0) << e.Stderr().substr(std::min(e.Stderr().size(), e.Stderr().find("WARNING: ThreadSanitizer")));
  stop = true;
  clients.clear();
  EXPECT_GT(ok, 10);
  EXPECT_NE(e.Log().find("Exit exporter server completed"), std::string::npos);
}

}  // namespace
