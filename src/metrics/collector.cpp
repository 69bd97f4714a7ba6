/*
 * Reads each uWSGI domain's stats document and turns it into series for the scrape's sink, keeping
 * every domain within a series budget. Collect holds the collector lock for a whole collection and
 * takes one snapshot of the domains from Sockets. It then reads them on the calling thread and the
 * readers_ helpers, each domain into its own Part, and releases the parts strictly in domain
 * order. collectDomain fetches one document, builds its series through bounded (CollectDocument
 * plus sendApp into a counting sink), then adds uwsgi_up, the duration and the listen backlogs
 * when extended. The app-metric caches are shared by parallel reads under appMu_; the domain
 * configuration is guarded by configMu_.
 */
#include "metrics/collector.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "metrics/backlog.h"
#include "utils/utf8.h"

namespace metrics {
namespace {

// Wall-clock seconds since the epoch, fractional; taken once per decoded document and stored
// beside its stats in Doc.
double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// fetchConcurrency_ is clamped to 1 before readers_ is built from it, so the helper count
// fetchConcurrency_ - 1 cannot wrap around; this relies on fetchConcurrency_ being declared before
// readers_.
UwsgiCollector::UwsgiCollector(logger::Logger& log, Config config, CollectorOptions options)
    : logger_(log),
      config_(std::move(config)),
      collector_(NewMetricsCollector(config_.Sockets, config_.SocketTypes, log,
                                     DecodeOptions{options.appMetrics})),
      current_(std::make_shared<const Config>(config_)),
      extended_(options.extended),
      maxSeries_(options.maxSeriesPerDomain),
      appMetrics_(options.appMetrics),
      fetchConcurrency_(std::max<std::size_t>(options.fetchConcurrency, 1)),
      readers_(fetchConcurrency_ - 1) {
  // Held behind a shared pointer to const; ReloadMappings swaps it under appMu_.
  mappings_ = std::make_shared<const AppMetricMappings>(std::move(options.mappings));
  // Whether the descriptors are valid and distinct is the registry's check,
  // made when this collector is registered.
  auto describe = [&](std::span<const MetricRow> rows, std::vector<Described>& out) {
    // Each entry keeps a pointer to its row, used on every scrape, so the rows behind these spans
    // must live as long as the collector.
    for (const auto& row : rows)
      out.push_back({&row, prom::NewDesc(row.name, row.help, LabelsOf(row))});
  };
  describe(BaseMetrics(), base_);
  describe(ExtendedMetrics(), extendedRows_);
  // These four descriptors are always made but only described and sent when extended_ is set.
  up_ = prom::NewDesc(
      "uwsgi_up", "1 when this scrape read and decoded the instance's stats document.", {"domain"});
  duration_ =
      prom::NewDesc("uwsgi_scrape_duration_seconds",
                    "Seconds this scrape took to fetch and decode the instance's stats document, "
                    "or to fail.",
                    {"domain"});
  backlog_ = prom::NewDesc("uwsgi_socket_listen_backlog",
                           "Connections waiting to be accepted on the listening socket, as "
                           "the kernel counts them (sock_diag; uWSGI sees 0 for Unix sockets).",
                           {"domain", "socket"});
  backlogLimit_ = prom::NewDesc("uwsgi_socket_listen_backlog_limit",
                                "The listening socket's backlog limit, as the kernel has it "
                                "(sock_diag).",
                                {"domain", "socket"});
}

// Sends nothing for a document without sockets, or for a stats server off this host, whose socket
// names would match this host's listeners instead.
void UwsgiCollector::sendBacklogs(prom::MetricSink& sink, logger::Sink& log,
                                  const std::string& domain, const std::string& address,
                                  const UWSGIStats& stats, Listeners& listeners) {
  if (stats.Sockets.empty()) return;
  if (!LocalStatsAddress(address)) {
    log.Debugf("Listen backlogs of {} not measured: its stats server {} is on another host", domain,
               address);
    return;
  }
  std::vector<std::string> names;
  for (const auto& s : stats.Sockets) names.push_back(s.Name);
  auto backlogs = listeners.Backlogs(names);
  if (!backlogs) {
    log.Debugf("Listen backlogs of {} cannot be measured: {}", domain, backlogs.error().What());
    return;
  }
  std::set<std::string> sent;
  for (const auto& name : names) {
    auto it = backlogs->find(name);
    if (it == backlogs->end()) {
      log.Debugf("Listen backlog of socket {} cannot be measured: no such listener here", name);
      continue;
    }
    // A socket named twice in the document is sent once, since a second pair with the same labels
    // would duplicate the series; a name with no listener is logged each time it appears.
    if (!sent.insert(name).second) continue;
    sink.Send(prom::MustNewConstMetric(backlog_, prom::MetricType::Gauge, it->second.queued,
                                       {domain, name}));
    sink.Send(prom::MustNewConstMetric(backlogLimit_, prom::MetricType::Gauge, it->second.limit,
                                       {domain, name}));
  }
}

std::shared_ptr<UwsgiCollector> NewUwsgiCollector(logger::Logger& log, Config config,
                                                  CollectorOptions options) {
  // The options are passed by value to the constructor, which moves their mappings out.
  return std::make_shared<UwsgiCollector>(log, std::move(config), options);
}

// The base rows always, the extended rows only with extended_; no app metrics, backlogs or scrape
// signals.
void UwsgiCollector::CollectDocument(prom::MetricSink& sink, const std::string& domain,
                                     const Doc& doc) {
  send(sink, base_, domain, doc);
  if (extended_) send(sink, extendedRows_, domain, doc);
}

// App-metric families are never described here; their descriptors are made by prepare as names
// appear in documents.
void UwsgiCollector::Describe(prom::DescSink& sink) {
  for (const auto& d : base_) sink.Send(d.desc);
  if (!extended_) return;
  for (const auto& d : extendedRows_) sink.Send(d.desc);
  for (const auto& d : {up_, duration_, backlog_, backlogLimit_}) sink.Send(d);
}

// Throws for a domain that is not valid UTF-8; Collect catches that per domain, so only that
// domain fails.
void UwsgiCollector::send(prom::MetricSink& sink, const std::vector<Described>& rows,
                          const std::string& domain, const Doc& doc) {
  // The labels of the per-domain and per-worker series are known to be
  // valid once the domain is (worker ids are digits), so those series are
  // made directly, in label-name order ("domain" < "worker_id").
  if (!utils::IsValidUtf8(domain))
    throw std::invalid_argument(fmt::format("label value {:?} is not valid UTF-8", domain));
  // An Emperor's document has its own rows, and none of an instance's.
  const Scope skipped = doc.stats.Emperor ? Scope::Instance : Scope::Emperor;
  for (const auto& [row, desc] : rows) {
    if (row->scope == skipped) continue;
    // Per-domain series are built directly, unchecked; per-label series below go through
    // MustNewConstMetric, which checks their label values.
    if (auto* get = std::get_if<PerDomain>(&row->value)) {
      sink.Send(prom::ConstMetric{desc, row->type, (*get)(doc), {{"domain", domain}}});
    } else if (auto* series = std::get_if<PerLabels>(&row->value)) {
      for (auto& [labels, value] : (*series)(doc)) {
        // The row's function yields the values without the domain; it is prepended here.
        labels.insert(labels.begin(), domain);
        sink.Send(prom::MustNewConstMetric(desc, row->type, value, std::move(labels)));
      }
    }
  }
  // In the order of their worker_id texts ("0", "1", "10", ...), which is
  // the order of the exposition, so the registry need not sort them.
  std::vector<std::pair<std::string, std::size_t>> ids;
  ids.reserve(doc.stats.Workers.size());
  for (std::size_t w = 0; w < doc.stats.Workers.size(); ++w) ids.emplace_back(std::to_string(w), w);
  // Sorting the pairs orders by the id text, e.g. twelve workers give "0", "1", "10", "11", "2",
  // ..., "9", each still paired with its index into Workers.
  std::sort(ids.begin(), ids.end());
  // Workers outer, rows inner: all of one worker's series come together before the next worker's.
  for (const auto& [id, w] : ids) {
    for (const auto& [row, desc] : rows)
      if (auto* get = std::get_if<PerWorker>(&row->value))
        sink.Send(prom::ConstMetric{desc,
                                    row->type,
                                    (*get)(doc.stats.Workers[w], doc),
                                    {{"domain", domain}, {"worker_id", id}}});
  }
}

namespace {

// Takes a domain's series into its list, up to a number: past it, the
// rest is refused and over is set.
struct Bounded final : prom::MetricSink {
  // left is the remaining budget; once it reaches zero, every later Send is dropped and over is
  // set, while what was already pushed stays in out for the caller to trim.
  Bounded(std::vector<prom::ConstMetric>& to, std::size_t limit, const prom::Scrape& scrape)
      : out(to), left(limit), scrape(scrape) {}
  void Send(prom::ConstMetric m) override {
    if (left == 0) {
      over = true;
      return;
    }
    --left;
    out.push_back(std::move(m));
  }
  // bounded passes an empty Scrape, so code sending through that sink sees no deadline.
  const prom::Scrape& Request() const override { return scrape; }
  std::vector<prom::ConstMetric>& out;
  std::size_t left;
  const prom::Scrape& scrape;
  bool over = false;
};

}  // namespace

// Every row that is not per-worker counts as one series, whatever its scope or label count; each
// per-worker row counts once per worker, and each app metric once. E.g. 30 such rows, 10
// per-worker rows, 2000 workers and 50 app metrics give 30 + 20000 + 50 = 20080.
utils::Result<> UwsgiCollector::bounded(std::vector<prom::ConstMetric>& out,
                                        const std::string& domain, const Doc& doc,
                                        logger::Sink& log) {
  // What the workers alone make, known before anything is built: a
  // document of a million workers is refused at this price.
  std::size_t perWorker = 0, perDomain = 0;
  for (const auto* rows : {&base_, &extendedRows_}) {
    // Without extended_ the extended rows are not counted, matching CollectDocument.
    if (rows == &extendedRows_ && !extended_) break;
    for (const auto& d : *rows) {
      if (std::holds_alternative<PerWorker>(d.row->value))
        ++perWorker;
      else
        ++perDomain;
    }
  }
  std::size_t atLeast = perDomain + perWorker * doc.stats.Workers.size() + doc.stats.Metrics.size();
  std::size_t mark = out.size();
  if (atLeast <= maxSeries_) {
    // The estimate only decides whether to try; the sink enforces the real limit as the series are
    // made.
    Bounded sink(out, maxSeries_, {});
    CollectDocument(sink, domain, doc);
    if (appMetrics_) sendApp(sink, domain, doc, log);
    if (!sink.over) return {};
    // Once refused, the true count is unknown; one past the limit is the least it can be.
    atLeast = maxSeries_ + 1;
  }
  // Drops only this document's series from mark on, leaving earlier contents of out as they were,
  // and gives back the capacity they took.
  out.resize(mark);
  out.shrink_to_fit();
  return utils::Fail(
      fmt::format("the stats document makes more series than "
                  "max_series_per_domain allows ({} at least, the limit is {})",
                  atLeast, maxSeries_));
}

bool UwsgiCollector::collectDomain(std::vector<prom::ConstMetric>& out, logger::Sink& log,
                                   const std::string& domain, const std::string& address,
                                   const prom::Scrape& scrape, Listeners& listeners) {
  using prom::MetricType;
  log.Debugf("Collecting metrics from {} ({})", domain, address);
  auto started = std::chrono::steady_clock::now();
  // A deadline already passed skips the read, yet the domain still reports up 0 and the time
  // taken.
  auto stats = scrape.deadline && started >= *scrape.deadline
                   ? utils::Fail("scrape deadline passed before the read began")
                   : collector_.collectInstanceMetrics(address, log, scrape.deadline);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // up then duration, in that order, for success and for both failures alike; nothing when not
  // extended.
  auto up = [&](bool read) {
    if (!extended_) return;
    out.push_back(prom::MustNewConstMetric(up_, MetricType::Gauge, read ? 1 : 0, {domain}));
    out.push_back(prom::MustNewConstMetric(duration_, MetricType::Gauge, took, {domain}));
  };
  if (!stats) {
    up(false);
    log.Errorf("Failed to collect metrics from {}: {}", address, stats.error().What());
    return false;
  }
  // The timestamp is taken after the read, not when it began.
  Doc doc{*stats, Now()};
  if (auto ok = bounded(out, domain, doc, log); !ok) {
    up(false);
    log.Errorf("Failed to collect metrics from {}: {}", address, ok.error().What());
    stats = utils::Fail("");  // the document's memory goes back before the next scrape
    ::malloc_trim(0);
    return false;
  }
  up(true);
  log.Debugf("Processing metrics for domain: {}", domain);
  log.Debugf("Added listen_queue metric: {}", stats->ListenQueue);
  log.Debugf("Added listen_queue_errors metric: {}", stats->ListenQueueErrors);
  for (std::size_t w = 0; w < stats->Workers.size(); ++w) log.Debugf("Processing worker {} metrics", w);
  if (extended_) {
    // An unlimited sink carrying the real scrape: backlog series are not counted against
    // maxSeries_.
    Bounded sink(out, std::numeric_limits<std::size_t>::max(), scrape);
    sendBacklogs(sink, log, domain, address, *stats, listeners);
  }
  log.Debugf("Successfully collected all metrics from {}", domain);
  return true;
}

namespace {

// One domain's part of a collection, kept until the domains before it are out.
struct Part {
  // log buffers the domain's lines until finish flushes them; done marks the read as over,
  // successful or not.
  explicit Part(logger::Logger& to) : log(to) {}
  logger::Block log;
  std::vector<prom::ConstMetric> series;
  bool done = false;
};

}  // namespace

// The socket map is copied once, so the domain and address pointers below stay valid for the whole
// collection even if Reload or discovery changes the configuration.
void UwsgiCollector::Collect(prom::MetricSink& sink) {
  std::lock_guard lock(mu_);
  logger_.Info("Starting metrics collection");
  const SocketMap sockets = Sockets();
  if (sockets.empty()) {
    logger_.Warn("No sockets configured, skipping collection");
    return;
  }
  std::vector<std::pair<const std::string*, const std::string*>> domains;
  for (const auto& [domain, address] : sockets) domains.emplace_back(&domain, &address);
  std::vector<Part> parts;
  parts.reserve(domains.size());
  // Every part exists before any worker starts, so each index names a part that only one thread
  // writes until finish.
  for (std::size_t i = 0; i < domains.size(); ++i) parts.emplace_back(logger_);

  // Each part goes out once it and every part before it are done, so the log
  // reads as a sequential collection would write it.
  std::mutex outMu;
  std::size_t out = 0;
  // Under outMu, parts flush in index order as soon as a prefix is done. E.g. with three domains,
  // if 1 ends first nothing goes out; when 0 ends, 0 and 1 go out; then 2. Sends to sink therefore
  // happen one thread at a time.
  auto finish = [&](std::size_t i) {
    std::lock_guard lock(outMu);
    parts[i].done = true;
    for (; out < parts.size() && parts[out].done; ++out) {
      parts[out].log.Flush();
      for (auto& m : parts[out].series) sink.Send(std::move(m));
      parts[out].series.clear();
    }
  };
  // One look at this host's listeners serves every domain of the collection.
  Listeners listeners;
  // fetch_add hands each index to exactly one thread; a thread stops when the index it draws is
  // past the end.
  std::atomic<std::size_t> next{0};
  const std::function<void()> work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < domains.size();) {
      // Whatever goes wrong in one domain's read fails that domain alone.
      try {
        collectDomain(parts[i].series, parts[i].log, *domains[i].first, *domains[i].second,
                      sink.Request(), listeners);
      } catch (const std::exception& e) {
        parts[i].log.Errorf("Failed to collect metrics from {}: {}", *domains[i].second, e.what());
      } catch (...) {
        parts[i].log.Errorf("Failed to collect metrics from {}: unknown error", *domains[i].second);
      }
      finish(i);
    }
  };
  // The calling thread reads too; helpers only when there is more to read.
  readers_.Run(std::min(fetchConcurrency_, domains.size()) - 1, work);
  logger_.Debug("Metrics collection completed");
}

// Goes through Sockets, so it may run discovery and log the changes it sees.
bool UwsgiCollector::HasTarget(const std::string& name) { return Sockets().contains(name); }

// Clearing the caches makes every name be mapped afresh under the new rules, and forgets which
// names claimed families and series.
void UwsgiCollector::ReloadMappings(AppMetricMappings mappings) {
  std::lock_guard lock(appMu_);
  mappings_ = std::make_shared<const AppMetricMappings>(std::move(mappings));
  prepared_.clear();
  families_.clear();
  seriesOwners_.clear();
}

// The lookup takes a string_view without building a key, through the transparent hash; a cached
// refusal returns null without warning again.
const UwsgiCollector::AppSeries* UwsgiCollector::prepare(const AppMetric& m, logger::Sink& log) {
  if (auto it = prepared_.find(std::string_view(m.Name)); it != prepared_.end())
    for (const auto& [type, series] : it->second)
      if (type == m.Type) return series ? &*series : nullptr;
  // Names come from the documents: past this many the memory starts afresh.
  constexpr std::size_t kMaxNames = 100000;
  // Clearing all three caches together also forgets the claims, so after a reset the first name
  // seen again takes a family or series.
  if (prepared_.size() >= kMaxNames) {
    prepared_.clear();
    families_.clear();
    seriesOwners_.clear();
  }
  // The entry is made before mapping, empty; each refusal below leaves it empty, so it is
  // remembered and logged only once. The returned pointer points into this vector, and sendApp
  // uses it before the next prepare, which may add to the same vector.
  auto& slot = prepared_[m.Name].emplace_back(m.Type, std::nullopt).second;
  auto series = mappings_->Map(m.Name, m.Type);
  if (!series) return nullptr;  // dropped, or an alias
  // Collisions are refused, never merged: the later name is left out, and
  // said once.
  for (const char* own : {"uwsgi_", "velkor_", "process_"}) {
    if (series->name.starts_with(own)) {
      log.Warnf("uWSGI metric {} is not exported: its name {} is one of velkor's own families",
                m.Name, series->name);
      return nullptr;
    }
  }
  // The help with a type marker appended, so one string comparison checks both help and type
  // against the first claimant.
  auto family = families_.try_emplace(
      series->name, series->help + (series->type == prom::MetricType::Counter ? "\x01c" : "\x01g"),
      m.Name);
  if (!family.second &&
      family.first->second.first !=
          series->help + (series->type == prom::MetricType::Counter ? "\x01c" : "\x01g")) {
    log.Warnf(
        "uWSGI metric {} is not exported: {} is already the name of uWSGI metric {}, of "
        "another type or help",
        m.Name, series->name, family.first->second.second);
    return nullptr;
  }
  // The series identity is the family name plus every label name and value, each pair set off by a
  // separator byte; a second uWSGI name with the same identity is refused, while the owner itself
  // passes.
  std::string identity = series->name;
  for (std::size_t i = 0; i < series->labelNames.size(); ++i)
    identity += '\xff' + series->labelNames[i] + '=' + series->labelValues[i];
  auto owner = seriesOwners_.try_emplace(identity, m.Name);
  if (!owner.second && owner.first->second != m.Name) {
    log.Warnf("uWSGI metric {} is not exported: it maps to the same series as uWSGI metric {}",
              m.Name, owner.first->second);
    return nullptr;
  }
  // "domain" comes first, then the mapping's labels; NewDesc validates names, and an invalid one
  // refuses this name.
  std::vector<std::string> labels = {"domain"};
  labels.insert(labels.end(), series->labelNames.begin(), series->labelNames.end());
  auto desc = prom::NewDesc(series->name, series->help, std::move(labels));
  if (desc->Err()) {
    log.Warnf("uWSGI metric {} is not exported: {}", m.Name, desc->Err()->What());
    return nullptr;
  }
  // A metric made once, checked as the client library would; each scrape
  // copies its labels and sets the domain.
  std::vector<std::string> values = {std::string()};
  values.insert(values.end(), series->labelValues.begin(), series->labelValues.end());
  // The metric may hold its labels in name order, not the order given, so the domain's position is
  // searched for below.
  auto sample = prom::NewConstMetric(desc, series->type, 0, std::move(values));
  if (!sample) {
    log.Warnf("uWSGI metric {} is not exported: {}", m.Name, sample.error().What());
    return nullptr;
  }
  std::size_t domainAt = 0;
  while (sample->labels[domainAt].name != "domain") ++domainAt;
  slot = AppSeries{std::move(desc), series->type, std::move(sample->labels), domainAt};
  return &*slot;
}

void UwsgiCollector::sendApp(prom::MetricSink& sink, const std::string& domain, const Doc& doc,
                             logger::Sink& log) {
  // The whole document is mapped under the lock, since parallel domain reads share the caches.
  std::lock_guard lock(appMu_);
  for (const auto& m : doc.stats.Metrics) {
    const AppSeries* s = prepare(m, log);
    if (s == nullptr) continue;
    prom::ConstMetric metric{s->desc, s->type, m.Value, s->labels};
    metric.labels[s->domainAt].value = domain;
    sink.Send(std::move(metric));
  }
}

// Only current_ changes: the fetcher keeps the configuration given at construction.
void UwsgiCollector::Reload(Config config) {
  std::lock_guard lock(configMu_);
  current_ = std::make_shared<const Config>(std::move(config));
}

SocketMap UwsgiCollector::Sockets() {
  std::shared_ptr<const Config> config;
  {
    std::lock_guard lock(configMu_);
    config = current_;
    // The fast path needs discovered_ empty too, so that when discovery patterns are removed the
    // domains last found are still logged as gone once.
    if (config->Discover.empty() && discovered_.empty()) return config->Sockets;
  }
  SocketMap sockets = config->Sockets;
  // Discovery runs outside the lock; the lock is taken again only to compare with the last
  // snapshot.
  SocketMap found = Discover(config->Discover);
  std::lock_guard lock(configMu_);
  // Each change is said once, when it is first seen.
  for (const auto& [domain, path] : discovered_)
    if (!found.contains(domain)) logger_.Infof("uWSGI domain {} at {} is gone", domain, path);
  for (const auto& [domain, path] : found) {
    auto was = discovered_.find(domain);
    if (was == discovered_.end())
      logger_.Infof("Discovered uWSGI domain {} at {}", domain, path);
    else if (was->second != path)
      logger_.Infof("uWSGI domain {} moved to {}", domain, path);
    auto fixed = sockets.find(domain);
    // A configured name wins. A discovered duplicate is warned about once while shadowed_ holds
    // it; the entry goes when it is not found or not shadowed, so a later reappearance warns
    // again.
    if (fixed == sockets.end()) {
      sockets.emplace(domain, path);
      shadowed_.erase(domain);
    } else if (shadowed_.insert(domain).second) {
      logger_.Warnf("Discovered uWSGI domain {} at {} is read at {}, its entry in sockets",
                    domain, path, fixed->second);
    }
  }
  std::erase_if(shadowed_, [&](const std::string& d) { return !found.contains(d); });
  discovered_ = std::move(found);
  return sockets;
}

// Takes no collector lock and uses its own listener snapshot; false for an unknown name, an unread
// stats server or too many series, and the series are sent only after the read is over.
bool UwsgiCollector::CollectTarget(prom::MetricSink& sink, const std::string& name) {
  const SocketMap sockets = Sockets();
  auto it = sockets.find(name);
  if (it == sockets.end()) return false;
  logger::Block log(logger_);
  Listeners listeners;
  std::vector<prom::ConstMetric> series;
  bool read = collectDomain(series, log, it->first, it->second, sink.Request(), listeners);
  for (auto& m : series) sink.Send(std::move(m));
  return read;
}

}  // namespace metrics
