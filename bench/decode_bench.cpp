// The exporter's decode of the largest capture beside simdjson's own DOM parse.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <fstream>
#include <sstream>

#include "metrics/stats.h"

namespace {

// Load reads a fixture whole, then reserves SIMDJSON_PADDING bytes of spare capacity past its end,
// so simdjson's parse of a std::string finds its padding already in place and need not copy the
// document first.
std::string Load(const char* name) {
  std::ifstream f(std::string(VELKOR_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
  return s;
}

// The parser is built once outside the loop and its buffers are reused, so only the DOM parse is
// timed; BM_DecodeStats is read against this figure.
void BM_RawParse(benchmark::State& state) {
  std::string doc = Load("unix-128w16t-xl.json");
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element e;
    auto err = parser.parse(doc).get(e);
    benchmark::DoNotOptimize(err);
  }
  // Bytes processed is iterations times document size, which reports each benchmark as throughput
  // and makes the three comparable despite their different fixtures.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_RawParse)->Unit(benchmark::kMicrosecond);

void BM_DecodeStats(benchmark::State& state) {
  std::string doc = Load("unix-128w16t-xl.json");
  for (auto _ : state) {
    auto s = metrics::DecodeStats(doc);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeStats)->Unit(benchmark::kMicrosecond);

void BM_DecodeSmall(benchmark::State& state) {
  std::string doc = Load("unix-2w-idle.json");
  for (auto _ : state) {
    auto s = metrics::DecodeStats(doc);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeSmall)->Unit(benchmark::kMicrosecond);

}  // namespace
