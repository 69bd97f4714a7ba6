#pragma once
// Turns the configured uWSGI instances into metrics on every scrape. The
// metrics are one table (collector.cpp) of name, help, type and value getter.
//
// Thread safety: Collect may be called concurrently; the collector lock makes
// collections strictly sequential.
#include <mutex>
#include <vector>

#include "exporter/registry.h"
#include "metrics/fetcher.h"
#include "metrics/socket_config.h"
#include "prom/metric.h"

namespace metrics {

// A metric source of the collector Registry, and a collector in the client
// library's sense (Describe), though the process only ever calls Collect.
class UwsgiCollector final : public exporter::Metric, public prom::Collector {
 public:
  // Ends the process when a descriptor of the table is invalid or repeated:
  // the checks a registry would make, done once where the table is used.
  UwsgiCollector(logger::Logger& log, const Config& config);

  void Describe(prom::DescSink& sink) override;
  void Collect(prom::MetricSink& sink) override;

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;  // the collector lock, held for a whole collection
  logger::Logger& logger_;
  MetricsCollector collector_;  // the fetcher
  const Config& config_;
  std::vector<prom::DescPtr> descs_;  // one per row of the metric table, in its order
};

std::shared_ptr<UwsgiCollector> NewUwsgiCollector(logger::Logger& log,
                                                  const Config& config = SocketConfig());

}  // namespace metrics
