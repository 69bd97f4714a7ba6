#pragma once
// Turns the configured uWSGI instances into metrics on every scrape. The
// metrics are the rows of metric_table.h.
//
// Thread safety: Collect may be called concurrently; the collector lock makes
// collections strictly sequential. Within one, up to the fetch concurrency of
// the domains are read at once; each domain's log lines are kept together and
// the domains' lines and series come in the order of their names, as if read
// one by one. CollectTarget reads one domain and takes no lock, so targets
// are read side by side. EnableExtended and SetFetchConcurrency are called
// once, before serving starts.
#include <memory>
#include <mutex>
#include <vector>

#include "exporter/registry.h"
#include "metrics/backlog.h"
#include "metrics/fetcher.h"
#include "metrics/metric_table.h"
#include "metrics/readers.h"
#include "metrics/socket_config.h"
#include "prom/metric.h"

namespace metrics {

// A metric source of the collector Registry, and a collector in the client
// library's sense (Describe), though the process only ever calls Collect.
class UwsgiCollector final : public exporter::Metric,
                             public exporter::TargetSource,
                             public prom::Collector {
 public:
  // Ends the process when a descriptor of the tables is invalid or repeated:
  // the checks a registry would make, done once where the tables are used.
  UwsgiCollector(logger::Logger& log, const Config& config);

  // Adds the operator signals (ExtendedMetrics, uwsgi_up and the scrape
  // duration) to every later collection.
  void EnableExtended() { extended_ = true; }
  // How many domains one collection reads at once (at least 1; 1 reads them
  // strictly one after another).
  // Makes the threads that read beside the scrape's own (n - 1 of them).
  void SetFetchConcurrency(std::size_t n);

  // The series of one decoded document as a collection sends them, without
  // those that need the scrape itself (uwsgi_up, the duration, the backlogs).
  void CollectDocument(prom::MetricSink& sink, const std::string& domain, const Doc& doc);

  void Describe(prom::DescSink& sink) override;
  void Collect(prom::MetricSink& sink) override;

  // One configured domain alone, its lines kept together: its series, or
  // false when its stats server could not be read.
  bool HasTarget(const std::string& name) const override;
  bool CollectTarget(prom::MetricSink& sink, const std::string& name) override;

  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  struct Described {
    const MetricRow* row;
    prom::DescPtr desc;
  };
  void send(prom::MetricSink& sink, const std::vector<Described>& rows, const std::string& domain,
            const Doc& doc);
  // Reads one domain's stats server and sends its series; its lines go to
  // log. False when it could not be read.
  bool collectDomain(prom::MetricSink& sink, logger::Sink& log, const std::string& domain,
                     const std::string& address, const prom::Scrape& scrape, Listeners& listeners);

  std::mutex mu_;  // the collector lock, held for a whole collection
  logger::Logger& logger_;
  MetricsCollector collector_;  // the fetcher
  const Config& config_;
  bool extended_ = false;
  std::size_t fetchConcurrency_ = 8;
  std::unique_ptr<Readers> readers_;  // made at start, or by the first collection
  std::vector<Described> base_;
  std::vector<Described> extendedRows_;
  void sendBacklogs(prom::MetricSink& sink, logger::Sink& log, const std::string& domain,
                    const std::string& address, const UWSGIStats& stats, Listeners& listeners);

  prom::DescPtr up_;
  prom::DescPtr duration_;
  prom::DescPtr backlog_;
  prom::DescPtr backlogLimit_;
};

std::shared_ptr<UwsgiCollector> NewUwsgiCollector(logger::Logger& log,
                                                  const Config& config = SocketConfig());

}  // namespace metrics
