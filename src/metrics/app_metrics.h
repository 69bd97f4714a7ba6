#pragma once
// The instance's own metrics, kept by uWSGI's metrics subsystem across its
// workers, as Prometheus series: named after the uWSGI name by default, or as
// the rules of app_metric_mappings say (first match wins).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/metric.h"
#include "utils/error.h"

namespace metrics {

class AppMetricMappings {
 public:
  // The rules under the top-level key app_metric_mappings of a YAML text
  // (none when it is absent). An error names the rule and what is wrong.
  [[nodiscard]] static utils::Result<AppMetricMappings> FromYaml(const std::string& content);

  // What a uWSGI metric becomes, beside its "domain" label.
  struct Series {
    std::string name;
    std::string help;
    prom::MetricType type = prom::MetricType::Gauge;
    std::vector<std::string> labelNames;
    std::vector<std::string> labelValues;
  };
  // Nothing when a rule drops it or it is never exported (type 3, an alias,
  // or a type uWSGI does not have).
  std::optional<Series> Map(std::string_view name, std::int64_t type) const;

  std::size_t Size() const { return rules_.size(); }

 private:
  struct Piece {
    std::string text;  // literal text, or
    int capture = 0;   // $N, the text the N-th star matched
  };
  using Template = std::vector<Piece>;
  struct Rule {
    std::string match;
    std::vector<std::optional<std::string>> segments;  // nothing: "*"
    bool drop = false;
    Template name;
    std::vector<std::pair<std::string, Template>> labels;
    std::string help;
  };
  std::vector<Rule> rules_;
};

// The uWSGI name with every character outside [a-zA-Z0-9_:] made "_" (and a
// leading digit given a "_" before it); a counter gets "_total" unless it
// ends with it.
std::string DefaultAppMetricName(std::string_view uwsgiName, bool counter);

}  // namespace metrics
