#include "prom/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "prom/encode.h"
#include "utils/utf8.h"

namespace prom {
namespace {

class VectorDescSink final : public DescSink {
 public:
  void Send(DescPtr d) override { descs.push_back(std::move(d)); }
  std::vector<DescPtr> descs;
};

std::string DescId(const Desc& d) {
  std::string id = d.FqName();
  for (const auto& l : d.VariableLabels()) id += "\xff" + l;
  return id;
}

const char* TypeName(MetricType t) { return t == MetricType::Counter ? "COUNTER" : "GAUGE"; }

// The order in which a family's series are exposed: by label count, then by
// label values in label-name order.
bool SeriesBefore(const std::vector<LabelPair>& a, const std::vector<LabelPair>& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    int c = a[i].value.compare(b[i].value);
    if (c != 0) return c < 0;
  }
  return false;
}

// The label sets of one family's series so far. While the series come in
// exposition order (as this program's collectors send them), a new one
// can only repeat the last, and one comparison tells; after the first out of
// order, an open-addressing table of series positions by the hash of their
// labels does, at no allocation per series.
class SeenSeries {
 public:
  // False when labels equal those of a series already in the family.
  bool Insert(const std::vector<LabelPair>& labels, const std::vector<Series>& series) {
    if (ordered_) {
      if (series.empty() || SeriesBefore(series.back().labels, labels)) return true;
      ordered_ = false;
      for (std::uint32_t k = 0; k < series.size(); ++k) Place(series, k);
    }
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
  // The family's series are in exposition order.
  bool Ordered() const { return ordered_; }

 private:
  static std::uint64_t Hash(const std::vector<LabelPair>& labels) {
    // FNV-1a over the values (a family's series mostly share their label
    // names, so the names would add work and little spread); equal label
    // sets compare in full.
    std::uint64_t h = 1469598103934665603ULL ^ labels.size();
    for (const auto& l : labels) {
      for (unsigned char c : l.value) h = (h ^ c) * 1099511628211ULL;
      h = (h ^ 0xff) * 1099511628211ULL;
    }
    return h;
  }
  void Place(const std::vector<Series>& series, std::uint32_t k) {
    if ((count_ + 1) * 2 > slots_.size()) Grow(series);
    for (std::size_t i = Hash(series[k].labels) & (slots_.size() - 1);;
         i = (i + 1) & (slots_.size() - 1))
      if (slots_[i] == 0) {
        slots_[i] = k + 1;
        ++count_;
        return;
      }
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
  bool ordered_ = true;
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

namespace {

// Takes each metric as a collector sends it, straight into its family: no
// list of every metric is kept between collecting and gathering.
class GatheringSink final : public MetricSink {
 public:
  explicit GatheringSink(const Scrape& scrape) : scrape_(scrape) {}
  const Scrape& Request() const override { return scrape_; }

  void Send(ConstMetric m) override {
    const Desc& d = *m.desc;
    Gathering* g = &d == lastDesc_ ? last_ : Find(d, m);
    if (g == nullptr) return;
    if (g->family.type != m.type) {
      out.errors.emplace_back(fmt::format("collected metric {} {} should be a {}", d.FqName(),
                                          MetricText(m), TypeName(g->family.type)));
      return;
    }
    if (auto err = Check(m, g->seen, g->family.series)) {
      out.errors.push_back(std::move(*err));
      return;
    }
    g->family.series.push_back({std::move(m.labels), m.value});
  }

  Gathered Finish() && {
    out.families.reserve(byName_.size());
    bool ordered = true;
    for (auto& [name, g] : byName_) {
      ordered = ordered && g.seen.Ordered();
      out.families.push_back(std::move(g.family));
    }
    // In name order already (the map's), each family's series in
    // exposition order when they came so; otherwise sorted here.
    if (!ordered) NormalizeFamilies(out.families);
    std::erase_if(out.families, [](const Family& f) { return f.series.empty(); });
    return std::move(out);
  }

 private:
  struct Gathering {
    Family family;
    SeenSeries seen;
  };

  // The family of a descriptor not the last one's, checked once per
  // descriptor: nullptr when the metric cannot join it (the error is noted).
  Gathering* Find(const Desc& d, const ConstMetric& m) {
    if (d.Err()) {
      out.errors.push_back(*d.Err());
      return nullptr;
    }
    Gathering* g = nullptr;
    if (auto known = checked_.find(&d); known != checked_.end()) {
      g = known->second;
    } else {
      auto it = byName_.find(d.FqName());
      if (it == byName_.end())
        it = byName_.emplace(d.FqName(), Gathering{{d.FqName(), d.Help(), m.type, {}}, {}}).first;
      if (it->second.family.help != d.Help()) {
        out.errors.emplace_back(
            fmt::format("collected metric {} {} has help \"{}\" but should have \"{}\"",
                        d.FqName(), MetricText(m), d.Help(), it->second.family.help));
        return nullptr;
      }
      g = &it->second;
      checked_.emplace(&d, g);
    }
    lastDesc_ = &d;
    last_ = g;
    return g;
  }

  const Scrape& scrape_;
  Gathered out;
  std::map<std::string, Gathering> byName_;
  std::unordered_map<const Desc*, Gathering*> checked_;  // descriptors whose help matched
  const Desc* lastDesc_ = nullptr;
  Gathering* last_ = nullptr;
};

}  // namespace

Gathered Registry::Gather(const Scrape& scrape) {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  GatheringSink sink(scrape);
  for (const auto& c : collectors) c->Collect(sink);
  return std::move(sink).Finish();
}

void NormalizeFamilies(std::vector<Family>& families) {
  std::erase_if(families, [](const Family& f) { return f.series.empty(); });
  std::sort(families.begin(), families.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  auto before = [](const Series& a, const Series& b) { return SeriesBefore(a.labels, b.labels); };
  // Collectors that send their series in order (this program's does) cost
  // one pass here instead of a sort.
  for (auto& f : families)
    if (!std::is_sorted(f.series.begin(), f.series.end(), before))
      std::stable_sort(f.series.begin(), f.series.end(), before);
}

}  // namespace prom
