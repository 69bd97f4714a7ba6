// The rate limiter through the running binary.
#include <gtest/gtest.h>

#include "exporter.h"

namespace {

using namespace support;

TEST(RateLimit, CapacityThenRefusal) {
  TempDir dir;
  ExporterOptions o;
  o.args = {"--use_ratelimit", "--rate_limit_size", "3", "--rate_limit_interval", "1h"};
  Exporter e(dir, o);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(e.port(), "/metrics").status, 200) << i;
  auto refused = Get(e.port(), "/metrics");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers["content-type"], "text/html");
  EXPECT_EQ(refused.body, "rate limited");
  // Other paths never take tokens, even with the bucket empty.
  for (const char* path : {"/", "/healthz", "/favicon.ico"})
    EXPECT_EQ(Get(e.port(), path).status, 200) << path;
  EXPECT_EQ(e.Stop(), 0);
  std::string log = e.Log();
  EXPECT_NE(log.find("]:  ratelimit middleware init\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find("]:  ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 3\n\n"),
      std::string::npos);
}

TEST(RateLimit, RefillAddsOnePerTickUpToCapacity) {
  TempDir dir;
  ExporterOptions o;
  o.args = {"--use_ratelimit", "--rate_limit_size", "2", "--rate_limit_interval", "500ms"};
  Exporter e(dir, o);
  // Idle for five ticks: the bucket holds its capacity and no more.
  std::this_thread::sleep_for(2600ms);
  auto t0 = std::chrono::steady_clock::now();
  int passed = 0;
  for (int i = 0; i < 6; ++i) passed += Get(e.port(), "/metrics").status == 200;
  auto ticks =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0) /
      500ms;
  // Two from the bucket, plus at most one for each tick that fell inside the burst.
  EXPECT_GE(passed, 2);
  EXPECT_LE(passed, 2 + 1 + static_cast<int>(ticks));
  // After a tick, a scrape passes again.
  EXPECT_TRUE(WaitFor([&] { return Get(e.port(), "/metrics").status == 200; }, 5s));
  e.Stop();
}

TEST(RateLimit, LimiterThatCannotBeBuiltLeavesScrapesOpen) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--use_ratelimit", "--rate_limit_size", "0", "--rate_limit_interval", "0s"},
       "limit must be greater than zero"},
      {{"--use_ratelimit", "--rate_limit_interval", "-1s"}, "invalid limit"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ExporterOptions o;
    o.args = c.args;
    Exporter e(dir, o);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Get(e.port(), "/metrics").status, 200);
    e.Stop();
    std::string log = e.Log();
    EXPECT_NE(log.find("ratelimit middleware init error: " + c.error), std::string::npos) << log;
    EXPECT_NE(log.find("ratelimit middleware init\n"), std::string::npos);
    EXPECT_NE(log.find("[WARNING]"), std::string::npos);
    EXPECT_NE(log.find("not rate-limited"), std::string::npos);
  }
}

}  // namespace
