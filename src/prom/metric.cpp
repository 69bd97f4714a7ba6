/*
 * Validates metric and label names, builds immutable descriptors and builds constant metrics from
 * them. A descriptor records its first problem instead of throwing. NewConstMetric checks the
 * descriptor, the label count and UTF-8, then pairs each value with its label name in name order,
 * using the descriptor's precomputed permutation. MustNewConstMetric turns a failure into an
 * exception.
 */
#include "prom/metric.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "utils/utf8.h"

namespace prom {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Digits count only after the first character, so "a1" passes and "1a" fails; the colon is
    // allowed here but not in label names.
    if (!(IsAlpha(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsAlpha(c) || c == '_' || (i > 0 && IsDigit(c)))) return false;
  }
  // On a one-character name, substr yields that one character, so "_" passes.
  return name.substr(0, 2) != "__";  // reserved for internal use
}

Desc::Desc(std::string fqName, std::string help, std::vector<std::string> variableLabels)
    : fqName_(std::move(fqName)),
      help_(std::move(help)),
      variableLabels_(std::move(variableLabels)) {
  // The permutation is built before validation, so it is complete even for a descriptor that holds
  // an error; labels {"pod","app"} give {1,0}.
  nameOrder_.resize(variableLabels_.size());
  for (std::size_t i = 0; i < nameOrder_.size(); ++i) nameOrder_[i] = i;
  std::sort(nameOrder_.begin(), nameOrder_.end(),
            [&](std::size_t a, std::size_t b) { return variableLabels_[a] < variableLabels_[b]; });
  if (!IsValidMetricName(fqName_)) {
    err_ = utils::Error(fmt::format("\"{}\" is not a valid metric name", fqName_));
    return;
  }
  std::set<std::string> seen;
  for (const auto& l : variableLabels_) {
    if (!IsValidLabelName(l)) {
      err_ = utils::Error(
          fmt::format("\"{}\" is not a valid label name for metric \"{}\"", l, fqName_));
      return;
    }
    // Two equal variable labels such as {"a","a"} are rejected here, so metrics built from a valid
    // descriptor never repeat a label name.
    if (!seen.insert(l).second) {
      err_ = utils::Error(fmt::format(
          "duplicate label names in constant and variable labels for metric \"{}\"", fqName_));
      return;
    }
  }
}

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> variableLabels) {
  return std::make_shared<const Desc>(std::move(fqName), std::move(help),
                                      std::move(variableLabels));
}

utils::Result<ConstMetric> NewConstMetric(const DescPtr& desc, MetricType type, double value,
                                          std::vector<std::string> labelValues) {
  if (desc->Err()) return std::unexpected(*desc->Err());
  const auto& names = desc->VariableLabels();
  if (names.size() != labelValues.size())
    return utils::Fail(fmt::format(
        "inconsistent label cardinality: expected {} label values but got {} for metric \"{}\"",
        names.size(), labelValues.size(), desc->FqName()));
  for (const auto& v : labelValues)
    if (!utils::IsValidUtf8(v))
      return utils::Fail(fmt::format("label value \"{}\" is not valid UTF-8", v));
  ConstMetric m{desc, type, value, {}};
  m.labels.reserve(names.size());
  // Values arrive in VariableLabels order and leave in name order: labels {"pod","app"} with
  // values {"x","y"} give app=y, pod=x.
  for (std::size_t i : desc->NameOrder()) m.labels.push_back({names[i], std::move(labelValues[i])});
  return m;
}

ConstMetric MustNewConstMetric(const DescPtr& desc, MetricType type, double value,
                               std::vector<std::string> labelValues) {
  auto m = NewConstMetric(desc, type, value, std::move(labelValues));
  // A collector's own fault, thrown to whoever collects: a domain's read
  // fails that domain alone, a scrape answers 500.
  if (!m) throw std::invalid_argument("constant metric cannot be built: " + m.error().What());
  return std::move(*m);
}

// One static empty Scrape serves every sink that does not override this, so the returned reference
// never dangles.
const Scrape& MetricSink::Request() const {
  static const Scrape kNone;
  return kNone;
}

}  // namespace prom
