#pragma once
// Turns the configured uWSGI instances into metrics on every scrape.
//
// Thread safety: Collect may be called concurrently; the collector lock makes
// collections strictly sequential.
#include <mutex>

#include "exporter/registry.h"
#include "metrics/fetcher.h"
#include "metrics/socket_config.h"
#include "prom/metric.h"

namespace metrics {

class UwsgiCollector final : public exporter::Metric, public prom::Collector {
 public:
  UwsgiCollector(logger::Logger& log, const Config& config);

  void Describe(prom::DescSink& sink) override;
  void Collect(prom::MetricSink& sink) override;

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;  // the collector lock, held for a whole collection
  logger::Logger& logger_;
  MetricsCollector collector_;
  const Config& config_;
  prom::DescPtr listenQueue_;
  prom::DescPtr listenQueueErrors_;
  prom::DescPtr workerRequests_;
  prom::DescPtr workerExceptions_;
  prom::DescPtr appRequests_;
};

std::shared_ptr<UwsgiCollector> NewUwsgiCollector(logger::Logger& log,
                                                  const Config& config = SocketConfig());

}  // namespace metrics
