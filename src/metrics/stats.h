#pragma once
// The uWSGI stats document as far as the exporter reads it. Every field is
// decoded so that the document's shape is enforced; only a few feed metrics.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace metrics {

struct Application {
  std::int64_t ID = 0;
  std::int64_t Modifier1 = 0;
  std::string Mountpoint;
  std::int64_t StartupTime = 0;
  std::int64_t Requests = 0;
  std::int64_t Exceptions = 0;
  std::string Chdir;
};

// A value read only for the extended metrics. One of another type is ignored
// (the value stays zero or empty) instead of rejecting the document, so the
// extras never change which documents are accepted.
template <class T>
struct Extra {
  T value{};
};

// "req_info": must be an object (or null); of its members only the start of
// the running request is read.
struct ReqInfo {
  Extra<std::int64_t> RequestStart;  // "request_start", seconds since the epoch
};

struct Core {
  std::int64_t ID = 0;
  std::int64_t Requests = 0;
  std::int64_t StaticRequests = 0;
  std::int64_t RoutedRequests = 0;
  std::int64_t OffloadedRequests = 0;
  std::int64_t WriteErrors = 0;
  std::int64_t ReadErrors = 0;
  std::int64_t InRequest = 0;
  std::vector<std::string> Vars;  // each element as minified JSON
  ::metrics::ReqInfo ReqInfo;     // "req_info"
};

struct Worker {
  std::int64_t ID = 0;
  std::int64_t Pid = 0;
  std::int64_t Accepting = 0;
  std::int64_t Requests = 0;
  std::int64_t DeltaRequests = 0;
  std::int64_t Exceptions = 0;
  std::int64_t HarakiriCount = 0;
  std::int64_t Signals = 0;
  std::int64_t SignalQueue = 0;
  std::string Status;
  std::int64_t Rss = 0;
  std::int64_t Vsz = 0;
  std::int64_t RunningTime = 0;
  std::int64_t LastSpawn = 0;
  std::int64_t RespawnCount = 0;
  std::int64_t Tx = 0;
  std::int64_t AvgRt = 0;
  std::vector<Application> Apps;
  std::vector<Core> Cores;
};

struct Socket {
  std::string Name;
  std::string Proto;
  std::int64_t Queue = 0;
  std::int64_t MaxQueue = 0;
  std::int64_t Shared = 0;
  std::int64_t CanOffload = 0;
};

struct Cache {
  std::string Name;
  std::string Hash;
  std::int64_t Hashsize = 0;
  std::int64_t Keysize = 0;
  std::int64_t MaxItems = 0;
  std::int64_t Blocks = 0;
  std::int64_t Blocksize = 0;
  std::int64_t Items = 0;
  std::int64_t Hits = 0;
  std::int64_t Miss = 0;
  std::int64_t Full = 0;
  std::int64_t LastModifiedAt = 0;
};

struct Spooler {
  std::string Dir;  // "dir"
  std::int64_t Tasks = 0;
  std::int64_t Respawns = 0;
};

struct Daemon {
  std::string Cmd;  // "cmd"
  std::int64_t Respawns = 0;
};

// One of an Emperor's vassals ("vassals"), read only for the extended metrics.
struct Vassal {
  std::string ID;  // "id", the vassal's configuration file
  std::int64_t Ready = 0;
  std::int64_t Accepting = 0;
  std::int64_t Loyal = 0;
  std::int64_t Cursed = 0;  // when it was cursed, 0 when it is not
  std::int64_t Respawns = 0;
};
// A vassal the Emperor has given up on ("blacklist"); only counted.
struct Blacklisted {
  std::string ID;  // "id"
};

// One metric of uWSGI's metrics subsystem (--enable-metrics), one the
// instance declared itself: read only when asked for (app_metrics).
struct AppMetric {
  std::string Name;       // the key under "metrics", such as myapp.views.home.hits
  std::int64_t Type = 0;  // 0 counter, 1 gauge, 2 absolute, 3 alias
  double Value = 0;
};

struct UWSGIStats {
  std::string Version;
  std::int64_t ListenQueue = 0;
  std::int64_t ListenQueueErrors = 0;
  std::int64_t SignalQueue = 0;
  std::int64_t Load = 0;
  std::int64_t Pid = 0;
  std::int64_t UID = 0;
  std::int64_t Gid = 0;
  std::string Cwd;
  std::vector<std::map<std::string, std::int64_t>> Locks;
  std::vector<::metrics::Cache> Cache;  // "caches"
  std::vector<Socket> Sockets;
  std::vector<Worker> Workers;
  Extra<std::vector<Spooler>> Spoolers;  // "spoolers"
  Extra<std::vector<Daemon>> Daemons;    // "daemons"
  // An Emperor's document: it has "vassals" (an instance's never does).
  bool Emperor = false;
  Extra<std::vector<Vassal>> Vassals;         // "vassals"
  Extra<std::vector<Blacklisted>> Blacklist;  // "blacklist"
  Extra<std::int64_t> ThrottleLevel;          // "throttle_level"
  // "metrics": the instance's own (custom) ones only, and only when asked for.
  std::vector<AppMetric> Metrics;
};

// uWSGI's own metrics (core.*, worker.*, socket.*, the aliases rss_size and
// vsz_size) as opposed to those an instance declares.
bool IsUwsgiMetric(std::string_view name);

struct DecodeOptions {
  bool appMetrics = false;  // read the instance's own metrics ("metrics")
};

// Decodes one complete document. A document whose known keys carry values of
// the wrong JSON type is rejected as a whole; the error is the description of
// the first problem. Never crashes, whatever the bytes.
// A body with SIMDJSON_PADDING spare capacity is parsed in place.
[[nodiscard]] utils::Result<UWSGIStats> DecodeStats(const std::string& body,
                                                    DecodeOptions options = {});

}  // namespace metrics
