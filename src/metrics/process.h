#pragma once
// The exporter's own metrics, as every Prometheus client library exports
// them (so the usual dashboards and alerts on exporters work), plus its build.
#include <memory>
#include <string>

#include "prom/metric.h"

namespace metrics {

// Reads /proc/self at every collection. Safe for concurrent Collect calls.
class ProcessCollector final : public prom::Collector {
 public:
  ProcessCollector(std::string version, std::string revision);
  void Describe(prom::DescSink& sink) override;
  void Collect(prom::MetricSink& sink) override;

 private:
  std::string version_, revision_;
  prom::DescPtr build_, cpu_, rss_, vsz_, fds_, maxFds_, start_;
};

}  // namespace metrics
