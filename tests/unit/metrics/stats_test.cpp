/*
 * Checks that DecodeStats turns uWSGI stats JSON into a UWSGIStats value, or refuses it with an
 * error. Captured fixtures loaded through fake::Fixture are decoded, reduced by Sum to per-worker
 * and per-app totals, and compared against expected figures. Inline JSON strings probe which
 * document shapes the decoder tolerates and which it rejects. Each result is read as an
 * expected-style value: truth means success, and error() carries the message.
 */
#include "metrics/stats.h"

#include <gtest/gtest.h>

#include <numeric>

#include "fake_server.h"

namespace {

using metrics::DecodeStats;

// Holds per-worker request and exception counts in worker order, plus one grand total of request
// counts over every app of every worker.
struct Totals {
  std::vector<std::int64_t> requests, exceptions;
  std::int64_t apps = 0;
};

// Walks workers in decoded order, so the vectors line up with the fixture's worker order. App
// counts are pooled rather than split by worker, so the app total can differ from the worker sum:
// 11 + 94 = 105 against 106 in the in-flight capture, 21 against 22 in the full listen queue
// capture.
Totals Sum(const metrics::UWSGIStats& s) {
  Totals t;
  for (const auto& w : s.Workers) {
    t.requests.push_back(w.Requests);
    t.exceptions.push_back(w.Exceptions);
    for (const auto& a : w.Apps) t.apps += a.Requests;
  }
  return t;
}

TEST(StatsDocument, RealCapturesDecode) {
  // w and e are the expected per-worker request and exception vectors, and a is the expected
  // summed app requests. Empty vectors, as for the emperor capture, mean the document decoded with
  // no workers at all.
  struct Case {
    const char* file;
    std::vector<std::int64_t> w, e;
    std::int64_t a;
    std::int64_t listenQueue;
  } cases[] = {
      {"unix-2w-idle.json", {11, 94}, {2, 3}, 105, 0},
      {"unix-2w-inflight.json", {11, 94}, {2, 3}, 106, 0},
      {"http-4w4t-2apps-cache.json", {58, 153, 127, 50}, {0, 2, 3, 3}, 388, 0},
      {"tcp-without-stats-http.bytes", {28, 23}, {1, 0}, 51, 0},
      {"unix-2w-memory-report.json", {32, 31}, {2, 1}, 63, 0},
      {"unix-2w2t-minified.json", {30, 31}, {0, 1}, 61, 0},
      {"unix-4w-cheaper-extras.json", {41, 0, 0, 0}, {1, 0, 0, 0}, 41, 0},
      {"unix-1w-listen-queue-full.json", {21}, {1}, 22, 11},
      {"emperor-stats.json", {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = DecodeStats(fake::Fixture(c.file));
    // ASSERT stops the test at the first fixture that fails to decode, because the lines below
    // dereference *s.
    ASSERT_TRUE(s) << c.file << ": " << s.error().What();
    Totals t = Sum(*s);
    EXPECT_EQ(t.requests, c.w) << c.file;
    EXPECT_EQ(t.exceptions, c.e) << c.file;
    EXPECT_EQ(t.apps, c.a) << c.file;
    EXPECT_EQ(s->ListenQueue, c.listenQueue) << c.file;
  }
}

// Checks only sums here: the 128 worker counts must add up to 1020 and match the app total, and
// the first worker must carry all 16 cores.
TEST(StatsDocument, LargeCapture) {
  auto s = DecodeStats(fake::Fixture("unix-128w16t-xl.json"));
  ASSERT_TRUE(s) << s.error().What();
  ASSERT_EQ(s->Workers.size(), 128u);
  Totals t = Sum(*s);
  EXPECT_EQ(std::accumulate(t.requests.begin(), t.requests.end(), std::int64_t{0}), 1020);
  EXPECT_EQ(std::accumulate(t.exceptions.begin(), t.exceptions.end(), std::int64_t{0}), 20);
  EXPECT_EQ(t.apps, 1020);
  EXPECT_EQ(s->Workers[0].Cores.size(), 16u);
}

TEST(StatsDocument, TheFullShapeIsRead) {
  auto s = DecodeStats(fake::Fixture("http-4w4t-2apps-cache.json"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Version, "2.0.21-debian");
  // The JSON key is caches, as the rejected shapes show, while the decoded field is Cache.
  ASSERT_EQ(s->Cache.size(), 1u);
  EXPECT_EQ(s->Cache[0].Name, "mycache");
  EXPECT_EQ(s->Cache[0].Hits, 40);
  EXPECT_EQ(s->Sockets.size(), 2u);
  EXPECT_EQ(s->Locks.size(), 9u);
  EXPECT_EQ(s->Workers[0].Apps.size(), 2u);
  auto inflight = DecodeStats(fake::Fixture("unix-2w-inflight.json"));
  ASSERT_TRUE(inflight);
  // Only one core of one worker needs non-empty Vars for the in-flight capture to pass.
  bool sawVars = false;
  for (const auto& w : inflight->Workers)
    for (const auto& c : w.Cores) sawVars = sawVars || !c.Vars.empty();
  EXPECT_TRUE(sawVars);
}

// Keys match regardless of case, and when one key appears twice in different cases the later
// occurrence wins: 5 then 6 gives 6, and 6 then 5 gives 5. A top-level null, null fields, unknown
// keys at any depth and a non-UTF-8 byte in a string all decode, leaving absent fields at zero or
// empty.
TEST(StatsDocument, AcceptedShapes) {
  struct Case {
    const char* json;
    std::int64_t listenQueue;
    std::size_t workers;
  } cases[] = {
      {"null", 0, 0},
      {" {} \n", 0, 0},
      {R"({"listen_queue": -7})", -7, 0},
      {R"({"LISTEN_QUEUE": 5})", 5, 0},
      {R"({"Listen_Queue": 5, "listen_queue": 6})", 6, 0},
      {R"({"listen_queue": 6, "LISTEN_queue": 5})", 5, 0},
      {R"({"workers": null})", 0, 0},
      {R"({"listen_queue": null})", 0, 0},
      {R"({"unknown": {"deep": [1, "x", null]},)"
       R"( "workers": [{"whatever": true, "apps": [{"x": 1}]}]})",
       0, 1},
      {R"({"workers": [{"cores": [{"req_info": {"request_start": 1, "a": "b"},)"
       R"( "vars": [1, "s", null, {"o": 1}]}]}]})",
       0, 1},
      {R"({"listen_queue": 9223372036854775807})", INT64_MAX, 0},
      {R"({"listen_queue": -9223372036854775808})", INT64_MIN, 0},
      {R"({"locks": [{"a": 1}, {"b": null}]})", 0, 0},
      {"{\"cwd\": \"/srv/caf\xe9\"}", 0, 0},  // Latin-1 byte in a path
  };
  for (const auto& c : cases) {
    auto s = DecodeStats(c.json);
    ASSERT_TRUE(s) << c.json << ": " << s.error().What();
    EXPECT_EQ(s->ListenQueue, c.listenQueue) << c.json;
    EXPECT_EQ(s->Workers.size(), c.workers) << c.json;
  }
}

// Rejects a top level that is not an object or null, trailing or truncated input, and non-integer
// or out-of-range numbers for int64 fields (9223372036854775808 is one past INT64_MAX). It also
// rejects a value of the wrong JSON type anywhere in the known structure.
TEST(StatsDocument, RejectedShapes) {
  for (const char* json : {
           "[]",
           "\"text\"",
           "42",
           "true",
           "{} x",
           "{}{}",
           "{",
           R"({"listen_queue": 1.5})",
           R"({"listen_queue": 1e3})",
           R"({"listen_queue": "5"})",
           R"({"listen_queue": 9223372036854775808})",
           R"({"listen_queue": true})",
           R"({"version": 2})",
           R"({"workers": {}})",
           R"({"workers": [1]})",
           R"({"workers": [{"requests": "1"}]})",
           R"({"workers": [{"apps": [{"requests": 1.0}]}]})",
           R"({"workers": [{"cores": [{"req_info": 5}]}]})",
           R"({"workers": [{"cores": [{"vars": {}}]}]})",
           R"({"locks": [{"a": "x"}]})",
           R"({"locks": [1]})",
           R"({"caches": [{"hits": [1]}]})",
           R"({"sockets": [{"name": 1}]})",
       }) {
    auto s = DecodeStats(json);
    EXPECT_FALSE(s) << json;
  }
  // The message names the JSON type found, the struct and key, and the target type, in exactly
  // this wording.
  auto s = DecodeStats(R"({"workers": [{"requests": "1"}]})");
  EXPECT_EQ(s.error().What(),
            "json: cannot unmarshal string into field Worker.requests of type int64");
}

// Malformed JSON is reported as a syntax error whose text begins with invalid JSON: rather than as
// a type mismatch.
TEST(StatsDocument, UnescapedQuoteFromUwsgiIsRejected) {
  auto s = DecodeStats(fake::Fixture("unix-1w-cwd-quote-invalid.json"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().What().starts_with("invalid JSON: ")) << s.error().What();
}

}  // namespace
