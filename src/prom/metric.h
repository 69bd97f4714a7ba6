#pragma once
// The client-library data model: descriptors with variable labels, constant
// counter and gauge metrics, and the collector interface.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

namespace prom {

enum class MetricType { Counter, Gauge };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

// Immutable once made; shared by every metric built from it.
class Desc {
 public:
  Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels);
  const std::string& FqName() const { return fqName_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& VariableLabels() const { return variableLabels_; }
  // The positions of VariableLabels in name order: a metric's labels are
  // kept sorted, and this saves sorting them for every metric.
  const std::vector<std::size_t>& NameOrder() const { return nameOrder_; }
  // Set when the name or a label name is invalid; metrics cannot be built then.
  const std::optional<utils::Error>& Err() const { return err_; }

 private:
  std::string fqName_;
  std::string help_;
  std::vector<std::string> variableLabels_;
  std::vector<std::size_t> nameOrder_;
  std::optional<utils::Error> err_;
};
using DescPtr = std::shared_ptr<const Desc>;

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels);

// One sample as a collector yields it: its descriptor, type, value and labels.
struct ConstMetric {
  DescPtr desc;
  MetricType type = MetricType::Gauge;
  double value = 0;
  std::vector<LabelPair> labels;  // sorted by name
};

// The gathered model the encoders write: plain data, one family per name.
struct Series {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;
};
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::Gauge;
  std::vector<Series> series;
};

// Checks what the reference client checks: a valid descriptor, one value per
// variable label, label values valid UTF-8.
[[nodiscard]] utils::Result<ConstMetric> NewConstMetric(const DescPtr& desc, MetricType type,
                                                        double value,
                                                        std::vector<std::string> labelValues);
// The same, for callers whose descriptors and values cannot be wrong: a
// failure is a programming error, thrown as std::invalid_argument.
ConstMetric MustNewConstMetric(const DescPtr& desc, MetricType type, double value,
                               std::vector<std::string> labelValues);

// What a gathering asks of its collectors.
struct Scrape {
  // When the answer is due (the scraper's own time-out less a margin); a
  // collector that waits on something slow gives up on it then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Send(ConstMetric m) = 0;
  // The scrape the series are gathered for: none unless a gathering says.
  virtual const Scrape& Request() const;
};

class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(DescPtr d) = 0;
};

// Describe and Collect may be called from several gatherings at once.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Describe(DescSink& sink) = 0;
  virtual void Collect(MetricSink& sink) = 0;
};

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

}  // namespace prom
