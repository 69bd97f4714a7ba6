/*
 * Builds the collector's two metric tables, base and extended, each row pairing a name, help text
 * and Prometheus type with a getter that reads a decoded stats document. Getters come in three
 * shapes: one value per instance, one per worker, or a list of labelled values. Helper templates
 * take a member pointer, so one function serves many rows. Each keeps series unique by dropping
 * repeated keys, and PerMountpoint does so by summing them. LabelsOf derives a row's label names
 * from its getter's shape, with domain always first.
 */
#include "metrics/metric_table.h"

#include <algorithm>
#include <map>
#include <set>

namespace metrics {
namespace {

using prom::MetricType;
// Divisor turning the document's microsecond fields (running_time, avg_rt) into seconds, e.g. an
// avg_rt of 250000 becomes 0.25.
constexpr double kMicrosPerSecond = 1e6;

// The sum of the applications' requests: exact in 64 bits while it fits, in
// double precision past that instead of wrapping round to a negative count.
class AppSum {
 public:
  // Adds exactly while the sum fits in 64 bits, then switches to double for good. E.g. with exact_
  // at INT64_MAX - 1, adding 5 overflows, so approx_ starts near 9.22e18 and the 5 is added there,
  // below double's resolution at that size.
  void Add(std::int64_t v) {
    std::int64_t sum = 0;
    // The builtin returns true on overflow in either direction, so a large negative v can also
    // trip it. The wrapped result left in sum is then discarded.
    if (!overflowed_ && !__builtin_add_overflow(exact_, v, &sum)) {
      exact_ = sum;
      return;
    }
    // Only the first overflow seeds the double from the exact sum; later adds go straight to
    // approx_.
    if (!overflowed_) {
      overflowed_ = true;
      approx_ = static_cast<double>(exact_);
    }
    approx_ += static_cast<double>(v);
  }
  // Once overflowed, the exact part is never read again; before that, the conversion to double
  // happens only here.
  double Value() const { return overflowed_ ? approx_ : static_cast<double>(exact_); }

 private:
  std::int64_t exact_ = 0;
  double approx_ = 0;
  // Never cleared, so each AppSum serves a single sum.
  bool overflowed_ = false;
};

// Adds every application of every worker, so an application loaded in several workers counts each
// worker's requests. No workers or no apps gives 0.
double AppRequests(const Doc& d) {
  AppSum sum;
  for (const auto& w : d.stats.Workers)
    for (const auto& app : w.Apps) sum.Add(app.Requests);
  return sum.Value();
}

// Plain conversion; integers above 2^53 lose their low digits.
double D(std::int64_t v) { return static_cast<double>(v); }

// The sum of one member over a worker's cores.
template <std::int64_t Core::*M>
double CoreSum(const Worker& w, const Doc&) {
  // Sums in double, so many large per-core counters cannot wrap. A worker with no cores reports 0.
  double sum = 0;
  for (const auto& c : w.Cores) sum += D(c.*M);
  return sum;
}

// Only an in_request of exactly 1 counts as busy; any other value counts as idle.
double BusyCores(const Worker& w, const Doc&) {
  return D(std::count_if(w.Cores.begin(), w.Cores.end(),
                         [](const Core& c) { return c.InRequest == 1; }));
}

double OldestRequestAge(const Worker& w, const Doc& d) {
  // Zero means no running request found yet, so a request_start of zero or below is treated as
  // unset and skipped.
  std::int64_t oldest = 0;
  for (const auto& c : w.Cores) {
    std::int64_t start = c.ReqInfo.RequestStart.value;
    if (c.InRequest == 1 && start > 0 && (oldest == 0 || start < oldest)) oldest = start;
  }
  // Clamped at zero when a start lies after the scrape time, e.g. a start of 1000 with now at 998
  // gives 0 rather than -2.
  return oldest == 0 ? 0 : std::max(0.0, d.now - D(oldest));
}

// Worker states; a worker handling a signal reads "sig" plus its number.
LabelledValues WorkersByStatus(const Doc& d) {
  // The five known statuses are seeded so each always yields a series, even at 0. Any other status
  // string adds a series of its own, and std::map emits them in sorted order.
  std::map<std::string, double> n = {
      {"idle", 0}, {"busy", 0}, {"cheap", 0}, {"pause", 0}, {"sig", 0}};
  for (const auto& w : d.stats.Workers)
    ++n[w.Status.starts_with("sig") ? std::string("sig") : w.Status];
  LabelledValues out;
  for (auto& [status, count] : n) out.push_back({{status}, count});
  return out;
}

// One series per distinct key (the first wins): a repeated name in the
// document must not make two series that clash.
template <class T, class Key, class Value>
LabelledValues Each(const std::vector<T>& items, Key key, Value value) {
  // Only the first item with a given label vector is kept, together with its value. Later
  // duplicates are dropped without notice, whatever their values.
  LabelledValues out;
  std::set<std::vector<std::string>> seen;
  for (const auto& item : items) {
    auto labels = key(item);
    if (seen.insert(labels).second) out.push_back({std::move(labels), value(item)});
  }
  return out;
}

template <std::int64_t Socket::*M>
LabelledValues SocketValue(const Doc& d) {
  return Each(
      d.stats.Sockets,
      [](const Socket& s) {
        // Keyed by name and protocol together, so one socket name listed under two protocols stays
        // two series.
        return std::vector{s.Name, s.Proto};
      },
      [](const Socket& s) { return D(s.*M); });
}

template <std::int64_t Vassal::*M>
LabelledValues VassalFlag(const Doc& d) {
  // Any nonzero flag reads as 1, so values such as 2 or -1 also count as set.
  return Each(
      d.stats.Vassals.value, [](const Vassal& v) { return std::vector{v.ID}; },
      [](const Vassal& v) { return v.*M != 0 ? 1.0 : 0.0; });
}

template <std::int64_t Cache::*M>
LabelledValues CacheValue(const Doc& d) {
  return Each(
      d.stats.Cache, [](const Cache& c) { return std::vector{c.Name}; },
      [](const Cache& c) { return D(c.*M); });
}

// The applications of all workers, summed per mountpoint.
template <std::int64_t Application::*M>
LabelledValues PerMountpoint(const Doc& d) {
  // Keys sort by mountpoint, and each key's values are summed across workers with AppSum, so a
  // repeated mountpoint merges rather than clashes. Applications with the same mountpoint string
  // always share one series.
  std::map<std::string, AppSum> sums;
  for (const auto& w : d.stats.Workers)
    for (const auto& a : w.Apps) sums[a.Mountpoint].Add(a.*M);
  LabelledValues out;
  for (const auto& [mountpoint, sum] : sums) out.push_back({{mountpoint}, sum.Value()});
  return out;
}

template <std::int64_t Spooler::*M>
LabelledValues SpoolerValue(const Doc& d) {
  return Each(
      d.stats.Spoolers.value, [](const Spooler& s) { return std::vector{s.Dir}; },
      [](const Spooler& s) { return D(s.*M); });
}

// These rows set no labels or scope, so they read every document and carry only domain, plus
// worker_id for the per-worker ones.
const MetricRow kBase[] = {
    {"uwsgi_listen_queue", "Length of listen queue", MetricType::Gauge,
     +[](const Doc& d) { return D(d.stats.ListenQueue); }},
    {"uwsgi_listen_queue_errors", "Number of listen queue errors", MetricType::Gauge,
     +[](const Doc& d) { return D(d.stats.ListenQueueErrors); }},
    {"uwsgi_worker_requests", "Number of requests processed by worker", MetricType::Counter,
     +[](const Worker& w, const Doc&) { return D(w.Requests); }},
    {"uwsgi_worker_exceptions", "Number of exceptions in worker", MetricType::Counter,
     +[](const Worker& w, const Doc&) { return D(w.Exceptions); }},
    {"uwsgi_app_requests", "Number of requests processed by application", MetricType::Counter,
     &AppRequests},
};

// Rows are emitted in table order; scope restricts some to instance documents and others to
// Emperor documents.
const MetricRow kExtended[] = {
    // The instance.
    {"uwsgi_version_info",
     "uWSGI version of the instance (version), always 1.",
     MetricType::Gauge,
     +[](const Doc& d) {
       // A single series whose only value is the constant 1, carrying the version string as its
       // label.
       return LabelledValues{{{d.stats.Version}, 1}};
     },
     {"version"}},
    {"uwsgi_signal_queue", "Signals waiting in the master's queue (signal_queue).",
     MetricType::Gauge, +[](const Doc& d) { return D(d.stats.SignalQueue); }},
    {"uwsgi_workers",
     "Workers in each status (workers[].status; sigN counts as sig).",
     MetricType::Gauge,
     &WorkersByStatus,
     {"status"},
     Scope::Instance},
    {"uwsgi_workers_accepting",
     "Workers accepting requests (workers[].accepting).",
     MetricType::Gauge,
     +[](const Doc& d) {
       // Counts workers whose accepting field is exactly 1; a document with no workers gives 0.
       return D(std::count_if(d.stats.Workers.begin(), d.stats.Workers.end(),
                              [](const Worker& w) { return w.Accepting == 1; }));
     },
     {},
     Scope::Instance},
    // The Emperor: one series per vassal.
    {"uwsgi_emperor_vassal_ready",
     "1 when the vassal is ready (vassals[].ready).",
     MetricType::Gauge,
     &VassalFlag<&Vassal::Ready>,
     {"vassal"},
     Scope::Emperor},
    {"uwsgi_emperor_vassal_accepting",
     "1 when the vassal accepts requests (vassals[].accepting).",
     MetricType::Gauge,
     &VassalFlag<&Vassal::Accepting>,
     {"vassal"},
     Scope::Emperor},
    {"uwsgi_emperor_vassal_loyal",
     "1 when the vassal has been loyal: it told the Emperor it runs (vassals[].loyal).",
     MetricType::Gauge,
     &VassalFlag<&Vassal::Loyal>,
     {"vassal"},
     Scope::Emperor},
    {"uwsgi_emperor_vassal_cursed",
     "1 when the Emperor has cursed the vassal: it is being stopped (vassals[].cursed).",
     MetricType::Gauge,
     &VassalFlag<&Vassal::Cursed>,
     {"vassal"},
     Scope::Emperor},
    {"uwsgi_emperor_vassal_respawns_total",
     "Times the Emperor respawned the vassal (vassals[].respawns).",
     MetricType::Counter,
     +[](const Doc& d) {
       // Same Each pattern as VassalFlag, but it reports the respawn count itself rather than a
       // 0/1 flag. A repeated vassal ID keeps the first entry's count.
       return Each(
           d.stats.Vassals.value, [](const Vassal& v) { return std::vector{v.ID}; },
           [](const Vassal& v) { return D(v.Respawns); });
     },
     {"vassal"},
     Scope::Emperor},
    {"uwsgi_emperor_blacklisted_vassals",
     "Vassals the Emperor has stopped respawning for now (blacklist).",
     MetricType::Gauge,
     +[](const Doc& d) { return D(d.stats.Blacklist.value.size()); },
     {},
     Scope::Emperor},
    {"uwsgi_emperor_throttle_level",
     "The Emperor's throttle level: how much it slows respawns down (throttle_level).",
     MetricType::Gauge,
     +[](const Doc& d) { return D(d.stats.ThrottleLevel.value); },
     {},
     Scope::Emperor},
    {"uwsgi_socket_queue",
     "Requests in the socket's queue as uWSGI sees it (sockets[].queue).",
     MetricType::Gauge,
     &SocketValue<&Socket::Queue>,
     {"socket", "proto"}},
    {"uwsgi_socket_max_queue",
     "Size of the socket's queue as uWSGI sees it (sockets[].max_queue).",
     MetricType::Gauge,
     &SocketValue<&Socket::MaxQueue>,
     {"socket", "proto"}},
    {"uwsgi_application_requests_total",
     "Requests handled by the application, all workers (workers[].apps[].requests).",
     MetricType::Counter,
     &PerMountpoint<&Application::Requests>,
     {"mountpoint"}},
    {"uwsgi_application_exceptions_total",
     "Exceptions raised in the application, all workers (workers[].apps[].exceptions).",
     MetricType::Counter,
     &PerMountpoint<&Application::Exceptions>,
     {"mountpoint"}},
    {"uwsgi_cache_items",
     "Items in the cache (caches[].items).",
     MetricType::Gauge,
     &CacheValue<&Cache::Items>,
     {"cache"}},
    {"uwsgi_cache_max_items",
     "Capacity of the cache in items (caches[].max_items).",
     MetricType::Gauge,
     &CacheValue<&Cache::MaxItems>,
     {"cache"}},
    {"uwsgi_cache_hits_total",
     "Cache hits (caches[].hits).",
     MetricType::Counter,
     &CacheValue<&Cache::Hits>,
     {"cache"}},
    {"uwsgi_cache_misses_total",
     "Cache misses (caches[].miss).",
     MetricType::Counter,
     &CacheValue<&Cache::Miss>,
     {"cache"}},
    {"uwsgi_cache_full_total",
     "Times the cache was full (caches[].full).",
     MetricType::Counter,
     &CacheValue<&Cache::Full>,
     {"cache"}},
    {"uwsgi_spooler_tasks",
     "Tasks waiting in the spooler (spoolers[].tasks).",
     MetricType::Gauge,
     &SpoolerValue<&Spooler::Tasks>,
     {"spooler"}},
    {"uwsgi_spooler_respawns_total",
     "Respawns of the spooler (spoolers[].respawns).",
     MetricType::Counter,
     &SpoolerValue<&Spooler::Respawns>,
     {"spooler"}},
    {"uwsgi_daemon_respawns_total",
     "Respawns of the attached daemon (daemons[].respawns).",
     MetricType::Counter,
     +[](const Doc& d) {
       // Daemons are keyed by command line, so two daemons running the same command yield one
       // series with the first one's respawns.
       return Each(
           d.stats.Daemons.value, [](const Daemon& x) { return std::vector{x.Cmd}; },
           [](const Daemon& x) { return D(x.Respawns); });
     },
     {"daemon"}},
    // Each worker.
    {"uwsgi_worker_harakiri_total",
     "Requests the worker was killed for by harakiri "
     "(workers[].harakiri_count).",
     MetricType::Counter, +[](const Worker& w, const Doc&) { return D(w.HarakiriCount); }},
    {"uwsgi_worker_respawns_total",
     "Spawns of the worker, the first included (workers[].respawn_count).", MetricType::Counter,
     +[](const Worker& w, const Doc&) { return D(w.RespawnCount); }},
    {"uwsgi_worker_signals_total", "Signals handled by the worker (workers[].signals).",
     MetricType::Counter, +[](const Worker& w, const Doc&) { return D(w.Signals); }},
    {"uwsgi_worker_transmitted_bytes_total", "Bytes sent by the worker (workers[].tx).",
     MetricType::Counter, +[](const Worker& w, const Doc&) { return D(w.Tx); }},
    {"uwsgi_worker_running_seconds_total",
     "Seconds the worker spent handling requests (workers[].running_time, in microseconds).",
     MetricType::Counter,
     +[](const Worker& w, const Doc&) { return D(w.RunningTime) / kMicrosPerSecond; }},
    {"uwsgi_worker_static_requests_total",
     "Static files served by the worker (sum of workers[].cores[].static_requests).",
     MetricType::Counter, &CoreSum<&Core::StaticRequests>},
    {"uwsgi_worker_routed_requests_total",
     "Requests routed by the worker (sum of workers[].cores[].routed_requests).",
     MetricType::Counter, &CoreSum<&Core::RoutedRequests>},
    {"uwsgi_worker_offloaded_requests_total",
     "Requests offloaded by the worker (sum of workers[].cores[].offloaded_requests).",
     MetricType::Counter, &CoreSum<&Core::OffloadedRequests>},
    {"uwsgi_worker_read_errors_total",
     "Read errors of the worker (sum of workers[].cores[].read_errors).", MetricType::Counter,
     &CoreSum<&Core::ReadErrors>},
    {"uwsgi_worker_write_errors_total",
     "Write errors of the worker (sum of workers[].cores[].write_errors).", MetricType::Counter,
     &CoreSum<&Core::WriteErrors>},
    {"uwsgi_worker_average_response_time_seconds",
     "Average response time of the worker (workers[].avg_rt, in microseconds).", MetricType::Gauge,
     +[](const Worker& w, const Doc&) { return D(w.AvgRt) / kMicrosPerSecond; }},
    {"uwsgi_worker_resident_memory_bytes",
     "Resident memory of the worker in bytes (workers[].rss; 0 without --memory-report).",
     MetricType::Gauge, +[](const Worker& w, const Doc&) { return D(w.Rss); }},
    {"uwsgi_worker_virtual_memory_bytes",
     "Virtual memory of the worker in bytes (workers[].vsz; 0 without --memory-report).",
     MetricType::Gauge, +[](const Worker& w, const Doc&) { return D(w.Vsz); }},
    {"uwsgi_worker_last_spawn_timestamp_seconds",
     "When the worker was last spawned, in seconds since the epoch (workers[].last_spawn).",
     MetricType::Gauge, +[](const Worker& w, const Doc&) { return D(w.LastSpawn); }},
    {"uwsgi_worker_cores", "Cores (threads or async slots) of the worker (workers[].cores).",
     MetricType::Gauge, +[](const Worker& w, const Doc&) { return D(w.Cores.size()); }},
    {"uwsgi_worker_busy_cores", "Cores of the worker handling a request (cores[].in_request).",
     MetricType::Gauge, &BusyCores},
    {"uwsgi_worker_oldest_request_age_seconds",
     "Seconds since the oldest running request of the worker started "
     "(cores[].req_info.request_start); 0 when none runs.",
     MetricType::Gauge, &OldestRequestAge},
};

}  // namespace

// Both spans view static arrays, so they stay valid for the life of the program.
std::span<const MetricRow> BaseMetrics() { return kBase; }
std::span<const MetricRow> ExtendedMetrics() { return kExtended; }

// E.g. uwsgi_socket_queue gives domain, socket, proto. A per-worker row such as
// uwsgi_worker_requests gives domain and worker_id. Row labels follow in the order their getter's
// values use.
std::vector<std::string> LabelsOf(const MetricRow& row) {
  std::vector<std::string> labels = {"domain"};
  if (std::holds_alternative<PerWorker>(row.value)) labels.push_back("worker_id");
  labels.insert(labels.end(), row.labels.begin(), row.labels.end());
  return labels;
}

}  // namespace metrics
