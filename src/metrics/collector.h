#pragma once
// Turns the configured uWSGI instances into metrics on every scrape. The
// metrics are the rows of metric_table.h.
//
// Thread safety: Collect may be called concurrently; the collector lock makes
// collections strictly sequential. Within one, up to the fetch concurrency of
// the domains are read at once; each domain's log lines are kept together and
// the domains' lines and series come in the order of their names, as if read
// one by one. CollectTarget reads one domain and takes no lock, so targets
// are read side by side.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "metrics/app_metrics.h"
#include "metrics/backlog.h"
#include "metrics/fetcher.h"
#include "metrics/metric_table.h"
#include "metrics/readers.h"
#include "metrics/socket_config.h"
#include "prom/metric.h"

namespace metrics {

struct CollectorOptions {
  // How many domains one collection reads at once (at least 1; 1 reads them
  // strictly one after another).
  std::size_t fetchConcurrency = 8;
  // The operator signals (ExtendedMetrics, uwsgi_up, the scrape duration and
  // the listen backlogs) in every collection.
  bool extended = false;
  // The most series one domain may add to an answer: a document past it
  // fails that domain, so that no stats document can blow an answer up.
  std::size_t maxSeriesPerDomain = 100000;
  // The instance's own metrics (uWSGI's metrics subsystem), named by these
  // rules or by default.
  bool appMetrics = false;
  AppMetricMappings mappings = {};
};

// A collector in the client library's sense: its descriptors are checked
// when it is registered, and every scrape collects it.
class UwsgiCollector final : public prom::Collector {
 public:
  // Makes the threads that read beside the scrape's own (fetchConcurrency - 1
  // of them). The collection's lines go to log.
  UwsgiCollector(logger::Logger& log, Config config, CollectorOptions options = {});

  // The series of one decoded document as a collection sends them, without
  // those that need the scrape itself (uwsgi_up, the duration, the backlogs).
  void CollectDocument(prom::MetricSink& sink, const std::string& domain, const Doc& doc);

  void Describe(prom::DescSink& sink) override;
  void Collect(prom::MetricSink& sink) override;

  // One configured domain alone, its lines kept together: its series, or
  // false when its stats server could not be read.
  bool HasTarget(const std::string& name);
  bool CollectTarget(prom::MetricSink& sink, const std::string& name);

  // Replaces the socket configuration: later collections, probes and
  // listings read the new one.
  void Reload(Config config);
  // Replaces the rules that name the instance's own metrics.
  void ReloadMappings(AppMetricMappings mappings);
  // The domains to read now, domain to address: the configured sockets, and
  // what the discovery patterns find (a configured name wins). A domain that
  // appears, moves or goes away is logged once, when it is first seen so.
  SocketMap Sockets();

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
  // Reads one domain's stats server and adds its series to out; its lines go
  // to log. False when it could not be read or made too many series.
  bool collectDomain(std::vector<prom::ConstMetric>& out, logger::Sink& log,
                     const std::string& domain, const std::string& address,
                     const prom::Scrape& scrape, Listeners& listeners);
  // The document's series into out, unless they are more than maxSeries_
  // (then out is as it was).
  utils::Result<> bounded(std::vector<prom::ConstMetric>& out, const std::string& domain,
                          const Doc& doc, logger::Sink& log);
  // The instance's own metrics of the document, as sink's series.
  void sendApp(prom::MetricSink& sink, const std::string& domain, const Doc& doc,
               logger::Sink& log);

  // What one uWSGI metric name becomes, decided once: its descriptor and
  // label values, or nothing when it is dropped or collides.
  struct AppSeries {
    prom::DescPtr desc;
    prom::MetricType type = prom::MetricType::Gauge;
    std::vector<prom::LabelPair> labels;  // in name order, the domain's value left empty
    std::size_t domainAt = 0;             // where the domain's value goes
  };
  const AppSeries* prepare(const AppMetric& m, logger::Sink& log);
  std::mutex appMu_;  // guards the four below
  std::shared_ptr<const AppMetricMappings> mappings_;
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // By uWSGI name, then by type (a name seen with two types is two entries).
  std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::optional<AppSeries>>>,
                     NameHash, std::equal_to<>>
      prepared_;
  // The first uWSGI name to claim a family (its help and type) and a series.
  std::unordered_map<std::string, std::pair<std::string, std::string>> families_;
  std::unordered_map<std::string, std::string> seriesOwners_;

  std::mutex mu_;  // the collector lock, held for a whole collection
  logger::Logger& logger_;
  const Config config_;         // as it was at start, for the fetcher
  MetricsCollector collector_;  // the fetcher, reading config_'s sockets
  std::mutex configMu_;         // guards the three below
  std::shared_ptr<const Config> current_;
  SocketMap discovered_;              // as last seen
  std::set<std::string> shadowed_;    // discovered names a configured one hides, warned about
  const bool extended_;
  const std::size_t maxSeries_;
  const bool appMetrics_;
  const std::size_t fetchConcurrency_;
  Readers readers_;
  std::vector<Described> base_;
  std::vector<Described> extendedRows_;
  void sendBacklogs(prom::MetricSink& sink, logger::Sink& log, const std::string& domain,
                    const std::string& address, const UWSGIStats& stats, Listeners& listeners);

  prom::DescPtr up_;
  prom::DescPtr duration_;
  prom::DescPtr backlog_;
  prom::DescPtr backlogLimit_;
};

std::shared_ptr<UwsgiCollector> NewUwsgiCollector(logger::Logger& log, Config config,
                                                  CollectorOptions options = {});

}  // namespace metrics
