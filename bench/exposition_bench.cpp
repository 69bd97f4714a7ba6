// Gathers and encodes 10 000 series in each format, with and without gzip.
#include <benchmark/benchmark.h>

#include "prom/encode.h"
#include "prom/handler.h"
#include "prom/registry.h"

namespace {

// 100 domains x 50 workers x 2 counters = 10 000 series.
class Synthetic final : public prom::Collector {
 public:
  // Both descriptors take the labels domain and worker_id, and every Send in Collect gives their
  // values in that same order.
  Synthetic() {
    req_ = prom::NewDesc("uwsgi_worker_requests", "Number of requests processed by worker",
                         {"domain", "worker_id"});
    exc_ = prom::NewDesc("uwsgi_worker_exceptions", "Number of exceptions in worker",
                         {"domain", "worker_id"});
  }
  void Describe(prom::DescSink&) override {}
  // Each Collect builds all 10 000 metrics afresh, label strings included, so BM_Scrape times
  // collection as well as encoding; e.g. domain 3, worker 5 sends requests 3005 and exceptions 5 %
  // 7 = 5.
  void Collect(prom::MetricSink& sink) override {
    for (int d = 0; d < 100; ++d) {
      std::string domain = "domain-" + std::to_string(d);
      for (int w = 0; w < 50; ++w) {
        std::string id = std::to_string(w);
        sink.Send(prom::MustNewConstMetric(req_, prom::MetricType::Counter, 1000.0 * d + w,
                                           {domain, id}));
        sink.Send(prom::MustNewConstMetric(exc_, prom::MetricType::Counter, w % 7, {domain, id}));
      }
    }
  }

 private:
  prom::DescPtr req_, exc_;
};

// The empty Accept header comes first and stands for the text format; the three protobuf variants
// follow, in the same order as the names array in BM_Scrape.
constexpr const char* kAccept[] = {
    "",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
};

void BM_Scrape(benchmark::State& state) {
  prom::Registry reg;
  (void)reg.Register(std::make_shared<Synthetic>());
  // range(0) indexes both kAccept and names, so the two arrays must keep the same four entries in
  // the same order; a nonzero range(1) asks for gzip.
  const char* accept = kAccept[state.range(0)];
  const char* encoding = state.range(1) ? "gzip" : "";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto a = prom::ServeMetrics(reg, accept, encoding);
    bytes = a.body.size();
    benchmark::DoNotOptimize(a);
  }
  // Items are series: 100 domains times 50 workers times 2 counters, so this count must change
  // with Synthetic's loop bounds.
  state.SetItemsProcessed(state.iterations() * 10000);
  state.counters["body_bytes"] = static_cast<double>(bytes);
  static const char* names[] = {"text", "proto-delimited", "proto-text", "proto-compact"};
  state.SetLabel(std::string(names[state.range(0)]) + (state.range(1) ? "+gzip" : ""));
}
// ArgsProduct runs all eight pairings: four formats, each plain and with gzip.
BENCHMARK(BM_Scrape)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

// Encoding alone, on gathered families.
void BM_EncodeText(benchmark::State& state) {
  prom::Registry reg;
  (void)reg.Register(std::make_shared<Synthetic>());
  // Gathering once before the loop leaves only text encoding inside the timing, so BM_Scrape's
  // plain text row minus this one is what collecting and gathering cost.
  auto g = reg.Gather();
  for (auto _ : state) {
    std::string out;
    prom::EncodeText(out, g.families);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);

}  // namespace
