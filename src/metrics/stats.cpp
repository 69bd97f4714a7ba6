#include "metrics/stats.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <span>

namespace metrics {
namespace {

namespace dom = simdjson::dom;

struct Ctx {
  std::string err;
};

std::string_view JsonKind(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "bool";
    case dom::element_type::NULL_VALUE:
      return "null";
    default:
      return "number";
  }
}

bool Mismatch(Ctx& c, dom::element e, std::string_view record, std::string_view key,
              std::string_view type) {
  std::string what(JsonKind(e));
  if (e.type() == dom::element_type::INT64 || e.type() == dom::element_type::UINT64 ||
      e.type() == dom::element_type::DOUBLE)
    what += " " + simdjson::minify(e);
  c.err =
      fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, record, key, type);
  return false;
}

// Field decoders. Null leaves the field at its zero value.
bool Int(Ctx& c, dom::element e, std::int64_t& out, std::string_view rec, std::string_view key) {
  if (e.type() == dom::element_type::INT64) {
    out = e.get_int64().value_unsafe();
    return true;
  }
  if (e.is_null()) return true;
  return Mismatch(c, e, rec, key, "int64");
}

bool Text(Ctx& c, dom::element e, std::string& out, std::string_view rec, std::string_view key) {
  if (e.type() == dom::element_type::STRING) {
    out = e.get_string().value_unsafe();
    return true;
  }
  if (e.is_null()) return true;
  return Mismatch(c, e, rec, key, "string");
}

template <class T>
struct Field {
  std::string_view key;
  bool (*decode)(Ctx&, dom::element, T&);
};

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lx = static_cast<char>((x >= 'A' && x <= 'Z') ? x + 32 : x);
           auto ly = static_cast<char>((y >= 'A' && y <= 'Z') ? y + 32 : y);
           return lx == ly;
         });
}

// Decodes an object into out: an exact key match wins, else one that differs
// only in letter case; other members are skipped.
template <class T, std::size_t N>
bool Object(Ctx& c, dom::element e, T& out, const Field<T> (&fields)[N], std::string_view rec,
            std::string_view key) {
  if (e.is_null()) return true;
  if (e.type() != dom::element_type::OBJECT) return Mismatch(c, e, rec, key, "object");
  dom::object obj = e.get_object().value_unsafe();
  // uWSGI writes members in a fixed order, which the tables follow: try the
  // field after the last match first, then scan.
  std::size_t next = 0;
  for (auto [k, v] : obj) {
    const Field<T>* hit = nullptr;
    if (next < N && fields[next].key == k) {
      hit = &fields[next];
    } else {
      for (const auto& f : fields)
        if (f.key == k) {
          hit = &f;
          break;
        }
    }
    if (hit != nullptr) next = static_cast<std::size_t>(hit - fields) + 1;
    if (hit == nullptr)
      for (const auto& f : fields)
        if (EqualFold(f.key, k)) {
          hit = &f;
          break;
        }
    if (hit != nullptr && !hit->decode(c, v, out)) return false;
  }
  return true;
}

template <class T, class F>
bool List(Ctx& c, dom::element e, std::vector<T>& out, std::string_view rec, std::string_view key,
          F each) {
  if (e.is_null()) {
    out.clear();
    return true;
  }
  if (e.type() != dom::element_type::ARRAY) return Mismatch(c, e, rec, key, "list");
  dom::array arr = e.get_array().value_unsafe();
  out.clear();
  out.resize(arr.size());
  std::size_t i = 0;
  for (dom::element item : arr)
    if (!each(c, item, out[i++])) return false;
  return true;
}

#define INT(rec, key, member)                                                          \
  Field<rec> {                                                                         \
    key, [](Ctx& c, dom::element e, rec& r) { return Int(c, e, r.member, #rec, key); } \
  }
#define TEXT(rec, key, member)                                                          \
  Field<rec> {                                                                          \
    key, [](Ctx& c, dom::element e, rec& r) { return Text(c, e, r.member, #rec, key); } \
  }

const Field<Application> kAppFields[] = {
    INT(Application, "id", ID),
    INT(Application, "modifier1", Modifier1),
    TEXT(Application, "mountpoint", Mountpoint),
    INT(Application, "startup_time", StartupTime),
    INT(Application, "requests", Requests),
    INT(Application, "exceptions", Exceptions),
    TEXT(Application, "chdir", Chdir),
};

const Field<Core> kCoreFields[] = {
    INT(Core, "id", ID),
    INT(Core, "requests", Requests),
    INT(Core, "static_requests", StaticRequests),
    INT(Core, "routed_requests", RoutedRequests),
    INT(Core, "offloaded_requests", OffloadedRequests),
    INT(Core, "write_errors", WriteErrors),
    INT(Core, "read_errors", ReadErrors),
    INT(Core, "in_request", InRequest),
    {"vars",
     [](Ctx& c, dom::element e, Core& r) {
       return List(c, e, r.Vars, "Core", "vars", [](Ctx&, dom::element item, std::string& out) {
         out = simdjson::minify(item);
         return true;
       });
     }},
    {"req_info",
     [](Ctx& c, dom::element e, Core&) {
       if (e.is_null() || e.type() == dom::element_type::OBJECT) return true;
       return Mismatch(c, e, "Core", "req_info", "object");
     }},
};

const Field<Worker> kWorkerFields[] = {
    INT(Worker, "id", ID),
    INT(Worker, "pid", Pid),
    INT(Worker, "accepting", Accepting),
    INT(Worker, "requests", Requests),
    INT(Worker, "delta_requests", DeltaRequests),
    INT(Worker, "exceptions", Exceptions),
    INT(Worker, "harakiri_count", HarakiriCount),
    INT(Worker, "signals", Signals),
    INT(Worker, "signal_queue", SignalQueue),
    TEXT(Worker, "status", Status),
    INT(Worker, "rss", Rss),
    INT(Worker, "vsz", Vsz),
    INT(Worker, "running_time", RunningTime),
    INT(Worker, "last_spawn", LastSpawn),
    INT(Worker, "respawn_count", RespawnCount),
    INT(Worker, "tx", Tx),
    INT(Worker, "avg_rt", AvgRt),
    {"apps",
     [](Ctx& c, dom::element e, Worker& r) {
       return List(c, e, r.Apps, "Worker", "apps", [](Ctx& c2, dom::element item, Application& a) {
         return Object(c2, item, a, kAppFields, "Worker", "apps");
       });
     }},
    {"cores",
     [](Ctx& c, dom::element e, Worker& r) {
       return List(c, e, r.Cores, "Worker", "cores", [](Ctx& c2, dom::element item, Core& core) {
         return Object(c2, item, core, kCoreFields, "Worker", "cores");
       });
     }},
};

const Field<Socket> kSocketFields[] = {
    TEXT(Socket, "name", Name),    TEXT(Socket, "proto", Proto),
    INT(Socket, "queue", Queue),   INT(Socket, "max_queue", MaxQueue),
    INT(Socket, "shared", Shared), INT(Socket, "can_offload", CanOffload),
};

const Field<Cache> kCacheFields[] = {
    TEXT(Cache, "name", Name),          TEXT(Cache, "hash", Hash),
    INT(Cache, "hashsize", Hashsize),   INT(Cache, "keysize", Keysize),
    INT(Cache, "max_items", MaxItems),  INT(Cache, "blocks", Blocks),
    INT(Cache, "blocksize", Blocksize), INT(Cache, "items", Items),
    INT(Cache, "hits", Hits),           INT(Cache, "miss", Miss),
    INT(Cache, "full", Full),           INT(Cache, "last_modified_at", LastModifiedAt),
};

using Lock = std::map<std::string, std::int64_t>;

bool DecodeLock(Ctx& c, dom::element e, Lock& out) {
  if (e.is_null()) return true;
  if (e.type() != dom::element_type::OBJECT)
    return Mismatch(c, e, "UWSGIStats", "locks", "map[string]int64");
  dom::object obj = e.get_object().value_unsafe();
  for (auto [k, v] : obj) {
    std::int64_t value = 0;
    if (!Int(c, v, value, "UWSGIStats", "locks")) return false;
    out[std::string(k)] = value;
  }
  return true;
}

const Field<UWSGIStats> kStatsFields[] = {
    TEXT(UWSGIStats, "version", Version),
    INT(UWSGIStats, "listen_queue", ListenQueue),
    INT(UWSGIStats, "listen_queue_errors", ListenQueueErrors),
    INT(UWSGIStats, "signal_queue", SignalQueue),
    INT(UWSGIStats, "load", Load),
    INT(UWSGIStats, "pid", Pid),
    INT(UWSGIStats, "uid", UID),
    INT(UWSGIStats, "gid", Gid),
    TEXT(UWSGIStats, "cwd", Cwd),
    {"locks", [](Ctx& c, dom::element e,
                 UWSGIStats& r) { return List(c, e, r.Locks, "UWSGIStats", "locks", DecodeLock); }},
    {"caches",
     [](Ctx& c, dom::element e, UWSGIStats& r) {
       return List(c, e, r.Cache, "UWSGIStats", "caches", [](Ctx& c2, dom::element item, Cache& x) {
         return Object(c2, item, x, kCacheFields, "UWSGIStats", "caches");
       });
     }},
    {"sockets",
     [](Ctx& c, dom::element e, UWSGIStats& r) {
       return List(c, e, r.Sockets, "UWSGIStats", "sockets",
                   [](Ctx& c2, dom::element item, Socket& x) {
                     return Object(c2, item, x, kSocketFields, "UWSGIStats", "sockets");
                   });
     }},
    {"workers",
     [](Ctx& c, dom::element e, UWSGIStats& r) {
       return List(c, e, r.Workers, "UWSGIStats", "workers",
                   [](Ctx& c2, dom::element item, Worker& x) {
                     return Object(c2, item, x, kWorkerFields, "UWSGIStats", "workers");
                   });
     }},
};

#undef INT
#undef TEXT

// Invalid UTF-8 inside strings is replaced by U+FFFD, as lenient JSON readers
// do, rather than losing the whole instance over one odd byte in a path.
std::string Sanitize(std::string_view in) {
  std::string out;
  out.reserve(in.size() + simdjson::SIMDJSON_PADDING);
  for (std::size_t i = 0; i < in.size();) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      std::size_t want = (c >= 0xC2 && c <= 0xDF)   ? 2
                         : (c >= 0xE0 && c <= 0xEF) ? 3
                         : (c >= 0xF0 && c <= 0xF4) ? 4
                                                    : 0;
      len = want;
      if (want == 0 || i + want > in.size() || !simdjson::validate_utf8(in.data() + i, want)) {
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

utils::Result<UWSGIStats> DecodeStats(const std::string& body) {
  // One parser per thread keeps its buffers between documents.
  thread_local dom::parser parser;
  dom::element root;
  auto err = parser.parse(body).get(root);
  std::string sanitized;
  if (err == simdjson::UTF8_ERROR) {
    sanitized = Sanitize(body);
    err = parser.parse(sanitized).get(root);
  }
  if (err) return utils::Fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  UWSGIStats stats;
  if (root.is_null()) return stats;
  Ctx c;
  if (root.type() != dom::element_type::OBJECT)
    return utils::Fail(
        fmt::format("json: cannot unmarshal {} into value of type UWSGIStats", JsonKind(root)));
  if (!Object(c, root, stats, kStatsFields, "", "")) return utils::Fail(std::move(c.err));
  return stats;
}

}  // namespace metrics
