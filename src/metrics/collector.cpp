#include "metrics/collector.h"

namespace metrics {
namespace {

// The sum of the applications' requests: exact in 64 bits while it fits, in
// double precision past that instead of wrapping round to a negative count.
class AppSum {
 public:
  void Add(std::int64_t v) {
    std::int64_t sum = 0;
    if (!overflowed_ && !__builtin_add_overflow(exact_, v, &sum)) {
      exact_ = sum;
      return;
    }
    if (!overflowed_) {
      overflowed_ = true;
      approx_ = static_cast<double>(exact_);
    }
    approx_ += static_cast<double>(v);
  }
  double Value() const { return overflowed_ ? approx_ : static_cast<double>(exact_); }

 private:
  std::int64_t exact_ = 0;
  double approx_ = 0;
  bool overflowed_ = false;
};

}  // namespace

UwsgiCollector::UwsgiCollector(logger::Logger& log, const Config& config)
    : logger_(log),
      collector_(NewMetricsCollector(config.Sockets, config.SocketTypes, log)),
      config_(config),
      listenQueue_(prom::NewDesc("uwsgi_listen_queue", "Length of listen queue", {"domain"})),
      listenQueueErrors_(
          prom::NewDesc("uwsgi_listen_queue_errors", "Number of listen queue errors", {"domain"})),
      workerRequests_(prom::NewDesc("uwsgi_worker_requests",
                                    "Number of requests processed by worker",
                                    {"domain", "worker_id"})),
      workerExceptions_(prom::NewDesc("uwsgi_worker_exceptions", "Number of exceptions in worker",
                                      {"domain", "worker_id"})),
      appRequests_(prom::NewDesc("uwsgi_app_requests",
                                 "Number of requests processed by application", {"domain"})) {}

std::shared_ptr<UwsgiCollector> NewUwsgiCollector(logger::Logger& log, const Config& config) {
  return std::make_shared<UwsgiCollector>(log, config);
}

void UwsgiCollector::Describe(prom::DescSink& sink) {
  sink.Send(listenQueue_);
  sink.Send(listenQueueErrors_);
  sink.Send(workerRequests_);
  sink.Send(workerExceptions_);
  sink.Send(appRequests_);
}

void UwsgiCollector::Collect(prom::MetricSink& sink) {
  std::lock_guard lock(mu_);
  logger_.Info("Starting metrics collection");
  if (config_.Sockets.empty()) {
    logger_.Warn("No sockets configured, skipping collection");
    return;
  }
  using prom::MetricType;
  for (const auto& [domain, address] : config_.Sockets) {
    logger_.Debugf("Collecting metrics from {} ({})", domain, address);
    auto stats = collector_.collectInstanceMetrics(address);
    if (!stats) {
      logger_.Errorf("Failed to collect metrics from {}: {}", address, stats.error().What());
      continue;
    }
    logger_.Debugf("Processing metrics for domain: {}", domain);
    sink.Send(prom::MustNewConstMetric(listenQueue_, MetricType::Gauge,
                                       static_cast<double>(stats->ListenQueue), {domain}));
    logger_.Debugf("Added listen_queue metric: {}", stats->ListenQueue);
    sink.Send(prom::MustNewConstMetric(listenQueueErrors_, MetricType::Gauge,
                                       static_cast<double>(stats->ListenQueueErrors), {domain}));
    logger_.Debugf("Added listen_queue_errors metric: {}", stats->ListenQueueErrors);
    AppSum appSum;
    for (std::size_t i = 0; i < stats->Workers.size(); ++i) {
      const Worker& w = stats->Workers[i];
      std::string id = std::to_string(i);
      logger_.Debugf("Processing worker {} metrics", id);
      sink.Send(prom::MustNewConstMetric(workerRequests_, MetricType::Counter,
                                         static_cast<double>(w.Requests), {domain, id}));
      sink.Send(prom::MustNewConstMetric(workerExceptions_, MetricType::Counter,
                                         static_cast<double>(w.Exceptions), {domain, id}));
      for (const auto& app : w.Apps) appSum.Add(app.Requests);
    }
    sink.Send(
        prom::MustNewConstMetric(appRequests_, MetricType::Counter, appSum.Value(), {domain}));
    logger_.Debugf("Successfully collected all metrics from {}", domain);
  }
  logger_.Debug("Metrics collection completed");
}

}  // namespace metrics
