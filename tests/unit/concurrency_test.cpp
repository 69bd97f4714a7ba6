// Tests whose subject is threads sharing state inside one module: the
// collector registry, the logger under rotation, the uWSGI collector's
// lock, the rate limiter, the exit signal. This program carries the ctest
// label "concurrency", which the ThreadSanitizer pass runs: a test of that
// kind belongs here.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "formatter/formatter.h"
#include "logger/file_rotator.h"
#include "metrics/collector.h"
#include "metrics/readers.h"
#include "prom/registry.h"
#include "ratelimit/ratelimit.h"
#include "server/server.h"
#include "support/text.h"
#include "unit/capture_log.h"
#include "unit/metrics/fake_server.h"

namespace {

using namespace std::chrono_literals;

// A collector that describes nothing and only counts that it was asked.
class Counting final : public prom::Collector {
 public:
  explicit Counting(std::atomic<int>& asked) : asked_(asked) {}
  void Describe(prom::DescSink&) override {}
  void Collect(prom::MetricSink&) override { ++asked_; }

 private:
  std::atomic<int>& asked_;
};

class CollectorTest : public testlog::LoggedTest {
 protected:
  void Scrape(const std::shared_ptr<metrics::UwsgiCollector>& c) {
    prom::Registry reg;
    EXPECT_TRUE(reg.Register(c));
    EXPECT_TRUE(reg.Gather().errors.empty());
  }
};

// Gatherings while collectors are registered: each gathering asks the
// collectors of its moment, and the last one asks them all.
TEST(Registry, ConcurrentRegisterAndGather) {
  prom::Registry reg;
  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
  std::jthread gatherer([&] {
    while (!stop) EXPECT_TRUE(reg.Gather().errors.empty());
  });
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(reg.Register(std::make_shared<Counting>(asked)));
  stop = true;
  gatherer.join();
  asked = 0;
  (void)reg.Gather();
  EXPECT_EQ(asked, 1000);
}

// Several threads log while the file rotates underneath them: every line
// arrives whole, exactly once, across the files.
TEST(Logger, ConcurrentLinesSurviveRotation) {
  char tmpl[] = "/tmp/velkor-conc-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  logger::Logger log;
  auto rot = logger::NewFileRotator(dir + "/c.log", 2000, 1000 * utils::kHour);
  log.SetOutput(rot);
  log.SetFormatter(std::make_unique<formatter::Formatter>());
  log.SetLevel(logger::Level::Debug);
  constexpr int kThreads = 4, kLines = 150;
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          log.Infof("thread {} line {} {}", t, i, std::string(20, 'x'));
      });
  }
  // Four rotated files hold only the newest lines; count what is there and
  // check that none is torn or doubled.
  std::multiset<std::string> seen;
  for (const char* suffix : {"", ".1", ".2", ".3", ".4"}) {
    std::ifstream f(dir + "/c.log" + suffix);
    std::string line;
    while (std::getline(f, line)) {
      auto pos = line.find("thread ");
      ASSERT_NE(pos, std::string::npos) << line;
      EXPECT_TRUE(line.ends_with(std::string(20, 'x'))) << line;
      seen.insert(line.substr(pos));
    }
  }
  for (const auto& s : seen) EXPECT_EQ(seen.count(s), 1u) << s;
  EXPECT_GT(seen.size(), 40u);
  // With no rotation limit in the way, all lines are kept.
  logger::Logger all;
  auto big = logger::NewFileRotator(dir + "/all.log", 1 << 30, 1000 * utils::kHour);
  all.SetOutput(big);
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) all.Infof("thread {} line {}", t, i);
      });
  }
  std::ifstream f(dir + "/all.log");
  std::set<std::string> lines;
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    lines.insert(line.substr(line.find("msg=")));
    ++n;
  }
  EXPECT_EQ(n, kThreads * kLines);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::filesystem::remove_all(dir);
}

// The pool's threads and the caller share the jobs: each is done exactly
// once, by at most helpers + 1 threads at a time, and the same threads serve
// every later run.
TEST(Readers, ShareTheJobsAndStayForTheNextRun) {
  metrics::Readers readers(3);
  ASSERT_EQ(readers.Size(), 3u);
  std::mutex mu;
  std::set<std::thread::id> seen;
  for (std::size_t helpers : {std::size_t{3}, std::size_t{1}, std::size_t{0}, std::size_t{9}}) {
    constexpr int kJobs = 200;
    std::vector<std::atomic<int>> done(kJobs);
    std::atomic<int> next{0}, inside{0}, most{0};
    std::set<std::thread::id> ran;
    readers.Run(helpers, [&] {
      for (int i; (i = next.fetch_add(1)) < kJobs;) {
        int now = ++inside;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(100us);
        ++done[i];
        --inside;
        std::lock_guard lock(mu);
        ran.insert(std::this_thread::get_id());
      }
    });
    for (const auto& d : done) EXPECT_EQ(d, 1) << helpers;
    EXPECT_LE(most, static_cast<int>(std::min<std::size_t>(helpers, 3)) + 1) << helpers;
    EXPECT_TRUE(ran.contains(std::this_thread::get_id())) << helpers;
    seen.insert(ran.begin(), ran.end());
  }
  EXPECT_LE(seen.size(), 4u);  // the caller and the pool's three, never new ones
}

TEST_F(CollectorTest, CollectionsNeverOverlap) {
  auto slow = fake::Server::Unix(dir_ + "/slow.sock", [](int fd) {
    std::this_thread::sleep_for(300ms);
    fake::SendAll(fd, "{}");
  });
  metrics::Config cfg;
  cfg.Sockets = {{"s", dir_ + "/slow.sock"}};
  auto c = metrics::NewUwsgiCollector(log_, cfg);
  std::jthread first([&] { Scrape(c); });
  auto started = [&] {
    std::lock_guard lock(out_->mu);
    return out_->text.find("Starting metrics collection") != std::string::npos;
  };
  for (int i = 0; i < 500 && !started(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(c->TryLock());  // held for the whole collection
  std::jthread second([&] { Scrape(c); });
  first.join();
  second.join();
  ASSERT_TRUE(c->TryLock());
  c->Unlock();
  // Start, completion, start, completion: never two starts in a row.
  EXPECT_EQ(support::CollectionMarks(out_->text),
            (std::vector<std::string>{"start", "end", "start", "end"}));
}

TEST(RateLimiter, RefillNeverPassesTheCapacity) {
  auto l = ratelimit::NewRateLimiter(5 * utils::kMillisecond, 4);
  ASSERT_TRUE(l);
  std::this_thread::sleep_for(100ms);  // some twenty ticks on a full bucket
  EXPECT_EQ((*l)->Tokens(), 4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*l)->Get());
  EXPECT_EQ((*l)->Tokens(), 0);
  // Tokens come back, one per tick, up to the capacity and no further.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((*l)->Tokens() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*l)->Tokens(), 4);
}

TEST(RateLimiter, ConcurrentTakersNeverShareAToken) {
  auto l = ratelimit::NewRateLimiter(1000 * utils::kHour, 1000);
  ASSERT_TRUE(l);
  std::atomic<int> taken{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 500; ++i)
          if ((*l)->Get()) ++taken;
      });
  }
  EXPECT_EQ(taken, 1000);
  EXPECT_EQ((*l)->Tokens(), 0);
}

}  // namespace
