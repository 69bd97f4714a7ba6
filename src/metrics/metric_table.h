#pragma once
// The collector's metrics: one row each, of name, help, type, labels and the
// getter that reads the value from a stats document. Adding a metric is
// adding a row.
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "metrics/stats.h"
#include "prom/metric.h"

namespace metrics {

// What a getter reads: the document, and the time of the scrape in seconds
// since the epoch (for ages).
struct Doc {
  const UWSGIStats& stats;
  double now;
};

// One series per instance, labelled "domain".
using PerDomain = double (*)(const Doc&);
// One series per worker, labelled "domain" and "worker_id" (its position).
using PerWorker = double (*)(const Worker&, const Doc&);
// Any number of series per instance, labelled "domain" and the row's own
// labels, whose values come with each series (in the row's label order).
using LabelledValues = std::vector<std::pair<std::vector<std::string>, double>>;
using PerLabels = LabelledValues (*)(const Doc&);

// Which documents a row reads: every one, an instance's only (what counts
// workers means nothing for an Emperor), or an Emperor's only.
enum class Scope { Any, Instance, Emperor };

struct MetricRow {
  const char* name;
  const char* help;
  prom::MetricType type;
  std::variant<PerDomain, PerWorker, PerLabels> value;
  std::vector<std::string> labels = {};  // beyond "domain" (PerLabels only)
  Scope scope = Scope::Any;
};

// The five metrics every scrape carries.
std::span<const MetricRow> BaseMetrics();
// The operator signals, behind the extended_metrics switch.
std::span<const MetricRow> ExtendedMetrics();

// The labels a row's series carry, "domain" first.
std::vector<std::string> LabelsOf(const MetricRow& row);

}  // namespace metrics
