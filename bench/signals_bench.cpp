// The extended metric set beside the five: decode + collect + gather + text
// encoding (all of a scrape but the socket reads) for the 569 kB capture
// (128 workers x 16 threads) and for 50 instances of 8 workers. Prints the
// series, the bytes of text and the time; bench/run turns them into ratios.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "logger/log.h"
#include "metrics/collector.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

std::string Load(const char* name) {
  std::ifstream f(std::string(VELKOR_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Decodes each document and hands it to the collector, as a scrape does.
class Documents final : public prom::Collector {
 public:
  Documents(metrics::UwsgiCollector& c, std::vector<std::string> docs)
      : c_(c), docs_(std::move(docs)) {}
  void Describe(prom::DescSink&) override {}
  void Collect(prom::MetricSink& sink) override {
    for (std::size_t i = 0; i < docs_.size(); ++i) {
      auto s = metrics::DecodeStats(docs_[i]);
      c_.CollectDocument(sink, "domain-" + std::to_string(i), {*s, 1.8e9});
    }
  }

 private:
  metrics::UwsgiCollector& c_;
  std::vector<std::string> docs_;
};

// An 8-worker document: the first eight workers of the large capture.
std::string EightWorkers() {
  std::string doc = Load("unix-128w16t-xl.json");
  // Cut the workers array after the eighth worker's closing brace.
  std::size_t pos = doc.find("\"workers\"");
  int depth = 0, workers = 0;
  for (std::size_t i = doc.find('[', pos) + 1; i < doc.size(); ++i) {
    if (doc[i] == '{') ++depth;
    if (doc[i] == '}' && --depth == 0 && ++workers == 8) return doc.substr(0, i + 1) + "]}";
  }
  return doc;
}

void BM_Scrape(benchmark::State& state) {
  static logger::Logger quiet;
  quiet.SetLevel(logger::Level::Error);
  metrics::Config cfg;
  metrics::UwsgiCollector c(quiet, cfg, {.extended = state.range(1) != 0});
  std::vector<std::string> docs;
  if (state.range(0) == 0)
    docs.push_back(Load("unix-128w16t-xl.json"));
  else
    docs.assign(50, EightWorkers());
  prom::Registry reg;
  (void)reg.Register(std::make_shared<Documents>(c, docs));
  std::size_t bytes = 0, series = 0;
  for (auto _ : state) {
    auto a = prom::ServeMetrics(reg, "", "");
    bytes = a.body.size();
    series = 0;
    for (std::size_t at = 0; at < a.body.size(); at = a.body.find('\n', at) + 1)
      series += a.body[at] != '#';
    benchmark::DoNotOptimize(a);
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.counters["series"] = static_cast<double>(series);
  state.SetLabel(std::string(state.range(0) == 0 ? "1x128w16t" : "50x8w") +
                 (state.range(1) != 0 ? " extended" : " five"));
}
BENCHMARK(BM_Scrape)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace
