// What a scrape pays to look at the discovery patterns: 100 instances'
// stats sockets under /run/uwsgi/app/<name>/, found afresh each time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "metrics/socket_config.h"

namespace {

void BM_Discover(benchmark::State& state) {
  char tmpl[] = "/tmp/velkor-discover-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  for (int i = 0; i < state.range(0); ++i) {
    auto app = dir / ("app" + std::to_string(i));
    std::filesystem::create_directories(app);
    std::ofstream(app / "stats.sock");
  }
  const std::vector<std::string> patterns = {(dir / "{domain}/stats.sock").string()};
  std::size_t found = 0;
  for (auto _ : state) {
    auto sockets = metrics::Discover(patterns);
    found = sockets.size();
    benchmark::DoNotOptimize(sockets);
  }
  state.counters["found"] = static_cast<double>(found);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Discover)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
