#include "metrics/collector.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <variant>

namespace metrics {
namespace {

using prom::MetricType;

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

double AppRequests(const UWSGIStats& s) {
  AppSum sum;
  for (const auto& w : s.Workers)
    for (const auto& app : w.Apps) sum.Add(app.Requests);
  return sum.Value();
}

// A metric has one series per instance (labelled "domain") or one per
// worker (labelled "domain" and "worker_id", the worker's position); which
// one follows from its getter.
using PerDomain = double (*)(const UWSGIStats&);
using PerWorker = double (*)(const Worker&);

struct Row {
  const char* name;
  const char* help;
  MetricType type;
  std::variant<PerDomain, PerWorker> value;
};

const Row kMetrics[] = {
    {"uwsgi_listen_queue", "Length of listen queue", MetricType::Gauge,
     +[](const UWSGIStats& s) { return static_cast<double>(s.ListenQueue); }},
    {"uwsgi_listen_queue_errors", "Number of listen queue errors", MetricType::Gauge,
     +[](const UWSGIStats& s) { return static_cast<double>(s.ListenQueueErrors); }},
    {"uwsgi_worker_requests", "Number of requests processed by worker", MetricType::Counter,
     +[](const Worker& w) { return static_cast<double>(w.Requests); }},
    {"uwsgi_worker_exceptions", "Number of exceptions in worker", MetricType::Counter,
     +[](const Worker& w) { return static_cast<double>(w.Exceptions); }},
    {"uwsgi_app_requests", "Number of requests processed by application", MetricType::Counter,
     &AppRequests},
};

}  // namespace

UwsgiCollector::UwsgiCollector(logger::Logger& log, const Config& config)
    : logger_(log),
      collector_(NewMetricsCollector(config.Sockets, config.SocketTypes, log)),
      config_(config) {
  std::set<std::string> names;
  for (const auto& row : kMetrics) {
    std::vector<std::string> labels = {"domain"};
    if (std::holds_alternative<PerWorker>(row.value)) labels.push_back("worker_id");
    auto d = prom::NewDesc(row.name, row.help, labels);
    if (d->Err() || !names.insert(row.name).second) {
      std::fprintf(stderr, "metric table: %s: %s\n", row.name,
                   d->Err() ? d->Err()->What().c_str() : "named twice");
      std::abort();
    }
    descs_.push_back(std::move(d));
  }
}

std::shared_ptr<UwsgiCollector> NewUwsgiCollector(logger::Logger& log, const Config& config) {
  return std::make_shared<UwsgiCollector>(log, config);
}

void UwsgiCollector::Describe(prom::DescSink& sink) {
  for (const auto& d : descs_) sink.Send(d);
}

void UwsgiCollector::Collect(prom::MetricSink& sink) {
  std::lock_guard lock(mu_);
  logger_.Info("Starting metrics collection");
  if (config_.Sockets.empty()) {
    logger_.Warn("No sockets configured, skipping collection");
    return;
  }
  for (const auto& [domain, address] : config_.Sockets) {
    logger_.Debugf("Collecting metrics from {} ({})", domain, address);
    auto stats = collector_.collectInstanceMetrics(address);
    if (!stats) {
      logger_.Errorf("Failed to collect metrics from {}: {}", address, stats.error().What());
      continue;
    }
    logger_.Debugf("Processing metrics for domain: {}", domain);
    for (std::size_t i = 0; i < std::size(kMetrics); ++i) {
      if (auto* get = std::get_if<PerDomain>(&kMetrics[i].value))
        sink.Send(prom::MustNewConstMetric(descs_[i], kMetrics[i].type, (*get)(*stats), {domain}));
    }
    logger_.Debugf("Added listen_queue metric: {}", stats->ListenQueue);
    logger_.Debugf("Added listen_queue_errors metric: {}", stats->ListenQueueErrors);
    for (std::size_t w = 0; w < stats->Workers.size(); ++w) {
      std::string id = std::to_string(w);
      logger_.Debugf("Processing worker {} metrics", id);
      for (std::size_t i = 0; i < std::size(kMetrics); ++i) {
        if (auto* get = std::get_if<PerWorker>(&kMetrics[i].value))
          sink.Send(prom::MustNewConstMetric(descs_[i], kMetrics[i].type, (*get)(stats->Workers[w]),
                                             {domain, id}));
      }
    }
    logger_.Debugf("Successfully collected all metrics from {}", domain);
  }
  logger_.Debug("Metrics collection completed");
}

}  // namespace metrics
