#include "prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "utils/utf8.h"

namespace prom {
namespace {

namespace pb = io::prometheus::client;

class VectorDescSink final : public DescSink {
 public:
  void Send(DescPtr d) override { descs.push_back(std::move(d)); }
  std::vector<DescPtr> descs;
};

class VectorMetricSink final : public MetricSink {
 public:
  void Send(Metric m) override { metrics.push_back(std::move(m)); }
  std::vector<Metric> metrics;
};

std::string DescId(const Desc& d) {
  std::string id = d.FqName();
  for (const auto& l : d.VariableLabels()) id += "\xff" + l;
  return id;
}

pb::MetricType ToProto(MetricType t) { return t == MetricType::Counter ? pb::COUNTER : pb::GAUGE; }

const char* TypeName(pb::MetricType t) { return t == pb::COUNTER ? "COUNTER" : "GAUGE"; }

pb::Metric ToProto(const Metric& m) {
  pb::Metric out;
  for (const auto& l : m.labels) {
    auto* lp = out.add_label();
    lp->set_name(l.name);
    lp->set_value(l.value);
  }
  if (m.type == MetricType::Counter)
    out.mutable_counter()->set_value(m.value);
  else
    out.mutable_gauge()->set_value(m.value);
  return out;
}

// Checks one collected metric against its family and the series seen so far.
// The metric's text form is built only for an error message.
std::optional<utils::Error> Check(const std::string& name, const pb::Metric& pm,
                                  std::unordered_set<std::string>& seen) {
  std::string key;
  const std::string* previous = nullptr;
  for (const auto& lp : pm.label()) {
    if (previous != nullptr && lp.name() == *previous)
      return utils::Error(fmt::format(
          "collected metric \"{}\" {{ {}}} has two or more labels with the same name: {}", name,
          pm.ShortDebugString(), lp.name()));
    if (!IsValidLabelName(lp.name()))
      return utils::Error(
          fmt::format("collected metric \"{}\" {{ {}}} has a label with an invalid name: {}", name,
                      pm.ShortDebugString(), lp.name()));
    if (!utils::IsValidUtf8(lp.value()))
      return utils::Error(fmt::format(
          "collected metric \"{}\" {{ {}}} has a label named \"{}\" whose value is not utf8", name,
          pm.ShortDebugString(), lp.name()));
    previous = &lp.name();
    key += lp.name();
    key += '\xff';
    key += lp.value();
    key += '\xff';
  }
  if (!seen.insert(std::move(key)).second)
    return utils::Error(fmt::format(
        "collected metric \"{}\" {{ {}}} was collected before with the same name and label values",
        name, pm.ShortDebugString()));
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
  std::map<std::string, pb::MetricFamily> byName;
  std::unordered_map<std::string, std::unordered_set<std::string>> seen;
  for (const auto& m : sink.metrics) {
    const Desc& d = *m.desc;
    if (d.Err()) {
      out.errors.push_back(*d.Err());
      continue;
    }
    pb::Metric pm = ToProto(m);
    auto it = byName.find(d.FqName());
    if (it == byName.end()) {
      pb::MetricFamily f;
      f.set_name(d.FqName());
      f.set_help(d.Help());
      f.set_type(ToProto(m.type));
      it = byName.emplace(d.FqName(), std::move(f)).first;
    } else {
      if (it->second.help() != d.Help()) {
        out.errors.emplace_back(
            fmt::format("collected metric {} {} has help \"{}\" but should have \"{}\"", d.FqName(),
                        pm.ShortDebugString(), d.Help(), it->second.help()));
        continue;
      }
      if (it->second.type() != ToProto(m.type)) {
        out.errors.emplace_back(fmt::format("collected metric {} {} should be a {}", d.FqName(),
                                            pm.ShortDebugString(), TypeName(it->second.type())));
        continue;
      }
    }
    if (auto err = Check(d.FqName(), pm, seen[d.FqName()])) {
      out.errors.push_back(std::move(*err));
      continue;
    }
    *it->second.add_metric() = std::move(pm);
  }
  out.families.reserve(byName.size());
  for (auto& [name, f] : byName) out.families.push_back(std::move(f));
  NormalizeFamilies(out.families);
  return out;
}

void NormalizeFamilies(std::vector<Family>& families) {
  std::erase_if(families, [](const Family& f) { return f.metric_size() == 0; });
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name() < b.name(); });
  for (auto& f : families) {
    std::stable_sort(f.mutable_metric()->begin(), f.mutable_metric()->end(),
                     [](const pb::Metric& a, const pb::Metric& b) {
                       if (a.label_size() != b.label_size()) return a.label_size() < b.label_size();
                       for (int i = 0; i < a.label_size(); ++i) {
                         if (a.label(i).value() != b.label(i).value())
                           return a.label(i).value() < b.label(i).value();
                       }
                       return false;
                     });
  }
}

}  // namespace prom
