// The extended metric set over every captured stats document, against a
// golden exposition per capture (tests/fixtures/golden/). With
// VELKOR_UPDATE_GOLDEN=1 the files are written anew, to be reviewed by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../capture_log.h"
#include "metrics/collector.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

namespace fs = std::filesystem;

// Hands one decoded document to the collector, as a scrape would.
class OneDocument final : public prom::Collector {
 public:
  OneDocument(metrics::UwsgiCollector& c, const metrics::UWSGIStats& s, double now)
      : c_(c), s_(s), now_(now) {}
  void Describe(prom::DescSink&) override {}
  void Collect(prom::MetricSink& sink) override { c_.CollectDocument(sink, "d", {s_, now_}); }

 private:
  metrics::UwsgiCollector& c_;
  const metrics::UWSGIStats& s_;
  double now_;
};

std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string Exposition(metrics::UwsgiCollector& c, const metrics::UWSGIStats& s, double now) {
  prom::Registry reg;
  EXPECT_TRUE(reg.Register(std::make_shared<OneDocument>(c, s, now)));
  auto a = prom::ServeMetrics(reg, "", "");
  EXPECT_EQ(a.status, 200) << a.body;
  return a.body;
}

class SignalsTest : public testlog::LoggedTest {};

TEST_F(SignalsTest, EveryCaptureAgainstItsGolden) {
  metrics::Config cfg;
  auto c = metrics::NewUwsgiCollector(log_, cfg, {.extended = true});
  const fs::path golden = fs::path(VELKOR_FIXTURES).parent_path() / "golden";
  const bool update = std::getenv("VELKOR_UPDATE_GOLDEN") != nullptr;
  int seen = 0;
  for (const auto& e : fs::directory_iterator(VELKOR_FIXTURES)) {
    if (e.path().extension() != ".json") continue;
    auto s = metrics::DecodeStats(Read(e.path()));
    if (!s) continue;  // the one capture that is not JSON at all
    // The in-flight capture's request started at 1797474027; the age is
    // measured from a fixed "now" five seconds later.
    std::string got = Exposition(*c, *s, 1797474032.0);
    fs::path want = golden / (e.path().stem().string() + ".prom");
    if (update) std::ofstream(want, std::ios::binary) << got;
    EXPECT_EQ(got, Read(want)) << want;
    ++seen;
  }
  EXPECT_GE(seen, 9);
}

TEST_F(SignalsTest, SwitchedOffTheFiveAloneRemain) {
  metrics::Config cfg;
  auto c = metrics::NewUwsgiCollector(log_, cfg);
  auto s = metrics::DecodeStats(Read(fs::path(VELKOR_FIXTURES) / "unix-2w-inflight.json"));
  ASSERT_TRUE(s);
  std::string text = Exposition(*c, *s, 0);
  std::set<std::string> families;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("# TYPE ")) families.insert(line.substr(7, line.find(' ', 7) - 7));
  EXPECT_EQ(families, (std::set<std::string>{"uwsgi_app_requests", "uwsgi_listen_queue",
                                             "uwsgi_listen_queue_errors", "uwsgi_worker_exceptions",
                                             "uwsgi_worker_requests"}));
}

TEST_F(SignalsTest, ExtrasOfTheWrongTypeAreIgnoredNotRefused) {
  auto s = metrics::DecodeStats(
      R"({"spoolers": "x", "daemons": [{"cmd": 3}], "workers": [{"cores": [{"in_request": 1,)"
      R"( "req_info": {"request_start": "soon"}}]}]})");
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_TRUE(s->Spoolers.value.empty());
  EXPECT_TRUE(s->Daemons.value.empty());
  EXPECT_EQ(s->Workers[0].Cores[0].ReqInfo.RequestStart.value, 0);
  // The shape rules still hold for req_info itself.
  EXPECT_FALSE(metrics::DecodeStats(R"({"workers": [{"cores": [{"req_info": 3}]}]})"));
}

}  // namespace
