#include "prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "prom/encode.h"
#include "utils/utf8.h"

namespace prom {
namespace {

class VectorDescSink final : public DescSink {
 public:
  void Send(DescPtr d) override { descs.push_back(std::move(d)); }
  std::vector<DescPtr> descs;
};

class VectorMetricSink final : public MetricSink {
 public:
  void Send(ConstMetric m) override { metrics.push_back(std::move(m)); }
  std::vector<ConstMetric> metrics;
};

std::string DescId(const Desc& d) {
  std::string id = d.FqName();
  for (const auto& l : d.VariableLabels()) id += "\xff" + l;
  return id;
}

const char* TypeName(MetricType t) { return t == MetricType::Counter ? "COUNTER" : "GAUGE"; }

// Checks one collected metric against the series seen so far in its family.
// The metric's text form is built only for an error message.
std::optional<utils::Error> Check(const ConstMetric& m, std::unordered_set<std::string>& seen) {
  const std::string& name = m.desc->FqName();
  std::string key;
  const std::string* previous = nullptr;
  for (const auto& lp : m.labels) {
    if (previous != nullptr && lp.name == *previous)
      return utils::Error(fmt::format(
          "collected metric \"{}\" {{ {}}} has two or more labels with the same name: {}", name,
          MetricText(m), lp.name));
    if (!IsValidLabelName(lp.name))
      return utils::Error(
          fmt::format("collected metric \"{}\" {{ {}}} has a label with an invalid name: {}", name,
                      MetricText(m), lp.name));
    if (!utils::IsValidUtf8(lp.value))
      return utils::Error(fmt::format(
          "collected metric \"{}\" {{ {}}} has a label named \"{}\" whose value is not utf8", name,
          MetricText(m), lp.name));
    previous = &lp.name;
    key += lp.name;
    key += '\xff';
    key += lp.value;
    key += '\xff';
  }
  if (!seen.insert(std::move(key)).second)
    return utils::Error(fmt::format(
        "collected metric \"{}\" {{ {}}} was collected before with the same name and label values",
        name, MetricText(m)));
  return std::nullopt;
}

}  // namespace

std::string ErrorsText(const std::vector<utils::Error>& errors) {
  if (errors.size() == 1) return errors.front().What();
  std::string s = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) s += "\n* " + e.What();
  return s;
}

utils::Result<> Registry::Register(std::shared_ptr<Collector> c) {
  VectorDescSink sink;
  c->Describe(sink);
  std::unique_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& d : sink.descs) {
    if (d->Err())
      return utils::Fail("descriptor " + d->FqName() + " is invalid: " + d->Err()->What());
    std::string id = DescId(*d);
    if (std::find(descIds_.begin(), descIds_.end(), id) != descIds_.end() ||
        std::find(ids.begin(), ids.end(), id) != ids.end())
      return utils::Fail("duplicate metrics collector registration attempted");
    ids.push_back(std::move(id));
  }
  descIds_.insert(descIds_.end(), ids.begin(), ids.end());
  collectors_.push_back(std::move(c));
  return {};
}

Gathered Registry::Gather() {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  VectorMetricSink sink;
  for (const auto& c : collectors) c->Collect(sink);

  Gathered out;
  struct Gathering {
    Family family;
    std::unordered_set<std::string> seen;  // label values of the series so far
  };
  std::map<std::string, Gathering> byName;
  // A collector sends the series of one descriptor together, as a rule: the
  // family of the previous one is looked up only when the descriptor changes.
  const Desc* lastDesc = nullptr;
  std::map<std::string, Gathering>::iterator it;
  for (auto& m : sink.metrics) {
    const Desc& d = *m.desc;
    if (d.Err()) {
      out.errors.push_back(*d.Err());
      continue;
    }
    if (&d == lastDesc && it->second.family.type == m.type) {
      // same family, same help: nothing to look up or compare
    } else if (it = byName.find(d.FqName()); it == byName.end()) {
      it = byName.emplace(d.FqName(), Gathering{{d.FqName(), d.Help(), m.type, {}}, {}}).first;
    } else if (it->second.family.help != d.Help()) {
      out.errors.emplace_back(
          fmt::format("collected metric {} {} has help \"{}\" but should have \"{}\"", d.FqName(),
                      MetricText(m), d.Help(), it->second.family.help));
      lastDesc = nullptr;
      continue;
    } else if (it->second.family.type != m.type) {
      out.errors.emplace_back(fmt::format("collected metric {} {} should be a {}", d.FqName(),
                                          MetricText(m), TypeName(it->second.family.type)));
      lastDesc = nullptr;
      continue;
    }
    lastDesc = &d;
    if (auto err = Check(m, it->second.seen)) {
      out.errors.push_back(std::move(*err));
      continue;
    }
    it->second.family.series.push_back({std::move(m.labels), m.value});
  }
  out.families.reserve(byName.size());
  for (auto& [name, g] : byName) out.families.push_back(std::move(g.family));
  NormalizeFamilies(out.families);
  return out;
}

void NormalizeFamilies(std::vector<Family>& families) {
  std::erase_if(families, [](const Family& f) { return f.series.empty(); });
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  auto before = [](const Series& a, const Series& b) {
    if (a.labels.size() != b.labels.size()) return a.labels.size() < b.labels.size();
    for (std::size_t i = 0; i < a.labels.size(); ++i) {
      int c = a.labels[i].value.compare(b.labels[i].value);
      if (c != 0) return c < 0;
    }
    return false;
  };
  // Collectors that send their series in order (this program's does) cost
  // one pass here instead of a sort.
  for (auto& f : families)
    if (!std::is_sorted(f.series.begin(), f.series.end(), before))
      std::stable_sort(f.series.begin(), f.series.end(), before);
}

}  // namespace prom
