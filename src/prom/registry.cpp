#include "prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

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
  explicit VectorMetricSink(const Scrape& scrape) : scrape_(scrape) {}
  void Send(ConstMetric m) override { metrics.push_back(std::move(m)); }
  const Scrape& Request() const override { return scrape_; }
  std::vector<ConstMetric> metrics;

 private:
  const Scrape& scrape_;
};

std::string DescId(const Desc& d) {
  std::string id = d.FqName();
  for (const auto& l : d.VariableLabels()) id += "\xff" + l;
  return id;
}

const char* TypeName(MetricType t) { return t == MetricType::Counter ? "COUNTER" : "GAUGE"; }

// Checks one collected metric against the series seen so far in its family.
// The metric's text form is built only for an error message.
// The label sets of one family's series so far: an open-addressing table of
// series positions by the hash of their labels, so that checking a series for
// a duplicate costs no allocation.
class SeenSeries {
 public:
  // False when labels equal those of a series already in the family.
  bool Insert(const std::vector<LabelPair>& labels, const std::vector<Series>& series) {
    if ((count_ + 1) * 2 > slots_.size()) Grow(series);
    std::uint64_t h = Hash(labels);
    for (std::size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == 0) {
        slots_[i] = static_cast<std::uint32_t>(series.size()) + 1;  // the position it will take
        ++count_;
        return true;
      }
      if (series[slots_[i] - 1].labels == labels) return false;
    }
  }

 private:
  static std::uint64_t Hash(const std::vector<LabelPair>& labels) {
    std::uint64_t h = 1469598103934665603ULL;  // FNV-1a over names and values
    auto mix = [&h](std::string_view s) {
      for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
      h = (h ^ 0xff) * 1099511628211ULL;
    };
    for (const auto& l : labels) {
      mix(l.name);
      mix(l.value);
    }
    return h;
  }
  void Grow(const std::vector<Series>& series) {
    slots_.assign(std::max<std::size_t>(16, slots_.size() * 2), 0);
    for (std::uint32_t k = 0; k < count_; ++k)
      for (std::size_t i = Hash(series[k].labels) & (slots_.size() - 1);;
           i = (i + 1) & (slots_.size() - 1))
        if (slots_[i] == 0) {
          slots_[i] = k + 1;
          break;
        }
  }
  std::vector<std::uint32_t> slots_;  // series position + 1; 0 is empty
  std::uint32_t count_ = 0;
};

std::optional<utils::Error> Check(const ConstMetric& m, SeenSeries& seen,
                                  const std::vector<Series>& series) {
  const std::string& name = m.desc->FqName();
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
  }
  if (!seen.Insert(m.labels, series))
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

Gathered Registry::Gather(const Scrape& scrape) {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  VectorMetricSink sink(scrape);
  for (const auto& c : collectors) c->Collect(sink);

  Gathered out;
  struct Gathering {
    Family family;
    SeenSeries seen;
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
    if (auto err = Check(m, it->second.seen, it->second.family.series)) {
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
