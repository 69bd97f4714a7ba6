// The stats-document decoder: no input may crash it.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "metrics/stats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto s = metrics::DecodeStats(body);
  if (s) {
    // A decoded document can always be summed the way the collector does.
    std::int64_t sum = 0;
    for (const auto& w : s->Workers)
      for (const auto& a : w.Apps) sum += a.Requests / 2;
    (void)sum;
  }
  return 0;
}
