/*
 * Decodes a uWSGI stats JSON document into UWSGIStats with simdjson's DOM parser. Each record type
 * has a Record specialization giving its name and a table of fields, each pairing a JSON key with
 * a decoder. The record decoder walks an object's members, finds each key's field and dispatches
 * to it. Overloads of Decode handle int64, strings, maps, lists, nested records and Extra values.
 * The first type mismatch stops the walk and leaves its text in the shared Ctx, which DecodeStats
 * returns as the failure. Unknown keys are skipped.
 */
#include "metrics/stats.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <cstring>
#include <optional>

#include "utils/utf8.h"

namespace metrics {
namespace {

namespace dom = simdjson::dom;
using Lock = std::map<std::string, std::int64_t>;

// Where a value is being decoded, for the error text.
struct Where {
  std::string_view record;
  std::string_view key;
};

// The error text of the first mismatch, and the caller's options, shared by every decoder of one
// document.
struct Ctx {
  std::string err;
  DecodeOptions options;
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
    // Every numeric kind ends here, which is why Mismatch appends the literal to tell which number
    // it was.
    default:
      return "number";
  }
}

// Always returns false, so a decoder can return it directly; the text reads like "json: cannot
// unmarshal number 3.5 into field Core.requests of type int64".
bool Mismatch(Ctx& c, dom::element e, Where at, std::string_view type) {
  std::string what(JsonKind(e));
  if (e.type() == dom::element_type::INT64 || e.type() == dom::element_type::UINT64 ||
      e.type() == dom::element_type::DOUBLE)
    what += " " + simdjson::minify(e);
  c.err = fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what, at.record,
                      at.key, type);
  return false;
}

template <class R>
struct Record;  // its name and field table, below

// A record's field: its JSON key and how it fills the record.
template <class R>
struct Field {
  std::string_view key;
  // The key passed to it is the table's key, not the document's, so an error names the table's
  // spelling even after a case-insensitive match.
  bool (*decode)(Ctx&, dom::element, R&, std::string_view key);
};

// Value decoders, one per kind of member. Null leaves the member at its zero
// value everywhere.
bool Decode(Ctx& c, dom::element e, std::int64_t& out, Where at) {
  // Only a value parsed as signed 64-bit fits: 3.5, or a number above the int64 range parsed as
  // unsigned, fails.
  if (e.type() == dom::element_type::INT64) {
    out = e.get_int64().value_unsafe();
    return true;
  }
  return e.is_null() || Mismatch(c, e, at, "int64");
}

bool Decode(Ctx& c, dom::element e, std::string& out, Where at) {
  if (e.type() == dom::element_type::STRING) {
    out = e.get_string().value_unsafe();
    return true;
  }
  return e.is_null() || Mismatch(c, e, at, "string");
}

// Anything at all, kept as minified JSON ("vars").
bool Decode(Ctx&, dom::element e, std::string& out, Where, std::true_type /*any*/) {
  out = simdjson::minify(e);
  return true;
}

bool Decode(Ctx& c, dom::element e, Lock& out, Where at) {
  if (e.is_null()) return true;
  if (e.type() != dom::element_type::OBJECT) return Mismatch(c, e, at, "map[string]int64");
  dom::object obj = e.get_object().value_unsafe();
  // Each member gets its own entry through operator[]: a repeated key keeps the last value, and a
  // null value leaves an entry of 0.
  for (auto [k, v] : obj)
    if (!Decode(c, v, out[std::string(k)], at)) return false;
  return true;
}

// Keys are short: comparing them a word at a time, inline, is what keeps the
// walk over thousands of cores cheap (a memcmp call per key was a fifth of
// the decode).
template <class W>
W Load(const char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

bool Equal(std::string_view a, std::string_view b) {
  std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    // Whole words are compared strictly before the last 8 bytes, and the final load covers the
    // tail, overlapping compared bytes when needed: for n = 10, bytes 0 to 7 and then 2 to 9; for
    // n = 8 only the final load runs.
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (Load<std::uint64_t>(p + i) != Load<std::uint64_t>(q + i)) return false;
    return Load<std::uint64_t>(p + n - 8) == Load<std::uint64_t>(q + n - 8);
  }
  // From 4 to 7 bytes, two overlapping 4-byte loads cover every byte, e.g. bytes 0 to 3 and 2 to 5
  // for n = 6.
  if (n >= 4)
    return Load<std::uint32_t>(p) == Load<std::uint32_t>(q) &&
           Load<std::uint32_t>(p + n - 4) == Load<std::uint32_t>(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Bytes may differ only in bit 0x20, and only when they are ASCII letters; "@" and "`" differ
    // in just that bit, yet the check below still refuses them.
    if (x != y && (x | 0x20) != (y | 0x20)) return false;
    if (x != y && !((x | 0x20) >= 'a' && (x | 0x20) <= 'z')) return false;
  }
  return true;
}

// The field for key: an exact match wins, else one equal but for letter
// case. uWSGI writes members in table order, so the field after the last
// match is tried first.
template <class R, std::size_t N>
const Field<R>* Find(const Field<R> (&fields)[N], std::string_view key, std::size_t hint) {
  // After Application's "requests" (index 4) matched, hint is 5, so a following "exceptions" costs
  // one comparison.
  if (hint < N && Equal(fields[hint].key, key)) return &fields[hint];
  for (const auto& f : fields)
    if (Equal(f.key, key)) return &f;
  for (const auto& f : fields)
    if (EqualFold(f.key, key)) return &f;
  return nullptr;
}

// A record: an object whose members are matched to its table; others are skipped.
template <class R>
requires requires { Record<R>::kFields; }
bool Decode(Ctx& c, dom::element e, R& out, Where at) {
  if (e.is_null()) return true;
  if (e.type() != dom::element_type::OBJECT) return Mismatch(c, e, at, "object");
  std::size_t hint = 0;
  dom::object obj = e.get_object().value_unsafe();
  for (auto [k, v] : obj) {
    const auto* f = Find(Record<R>::kFields, k, hint);
    if (f == nullptr) continue;
    // After the table's last field the hint equals N and fails the bound check in Find, which then
    // searches the whole table.
    hint = static_cast<std::size_t>(f - Record<R>::kFields) + 1;
    if (!f->decode(c, v, out, f->key)) return false;
  }
  return true;
}

template <class T>
bool Decode(Ctx&, dom::element e, Extra<T>& out, Where at) {
  Ctx ignored;
  // Errors go to a throwaway context: a bad value becomes T{} and never fails the enclosing
  // record.
  if (!Decode(ignored, e, out.value, at)) out.value = T{};
  return true;
}

template <class T, class... Any>
bool Decode(Ctx& c, dom::element e, std::vector<T>& out, Where at, Any... any) {
  // Cleared first so the array replaces earlier content; null leaves the list empty.
  out.clear();
  if (e.is_null()) return true;
  if (e.type() != dom::element_type::ARRAY) return Mismatch(c, e, at, "list");
  dom::array arr = e.get_array().value_unsafe();
  // Sized up front so each element decodes in place; on a failure the rest stay
  // default-constructed and the error ends the document.
  out.resize(arr.size());
  std::size_t i = 0;
  for (dom::element item : arr)
    if (!Decode(c, item, out[i++], at, any...)) return false;
  return true;
}

template <class>
struct MemberTraits;
template <class R, class T>
struct MemberTraits<T R::*> {
  using Record = R;
};
// Derives the record from a member pointer, so Into<&Core::ID> knows Core without naming it twice.
template <auto M>
using RecordOf = typename MemberTraits<decltype(M)>::Record;

// Fills member M of its record.
template <auto M>
bool Into(Ctx& c, dom::element e, RecordOf<M>& r, std::string_view key) {
  // Where gives the record name and key for the error, e.g. Core.requests.
  return Decode(c, e, r.*M, Where{Record<RecordOf<M>>::kName, key});
}

// The same for a list whose elements may be any JSON value ("vars").
template <auto M>
bool IntoAnyList(Ctx& c, dom::element e, RecordOf<M>& r, std::string_view key) {
  return Decode(c, e, r.*M, Where{Record<RecordOf<M>>::kName, key}, std::true_type{});
}

template <>
struct Record<Application> {
  static constexpr std::string_view kName = "Application";
  static constexpr Field<Application> kFields[] = {
      {"id", Into<&Application::ID>},
      {"modifier1", Into<&Application::Modifier1>},
      {"mountpoint", Into<&Application::Mountpoint>},
      {"startup_time", Into<&Application::StartupTime>},
      {"requests", Into<&Application::Requests>},
      {"exceptions", Into<&Application::Exceptions>},
      {"chdir", Into<&Application::Chdir>},
  };
};

template <>
struct Record<ReqInfo> {
  static constexpr std::string_view kName = "ReqInfo";
  static constexpr Field<ReqInfo> kFields[] = {
      {"request_start", Into<&ReqInfo::RequestStart>},
  };
};

template <>
struct Record<Core> {
  static constexpr std::string_view kName = "Core";
  static constexpr Field<Core> kFields[] = {
      {"id", Into<&Core::ID>},
      {"requests", Into<&Core::Requests>},
      {"static_requests", Into<&Core::StaticRequests>},
      {"routed_requests", Into<&Core::RoutedRequests>},
      {"offloaded_requests", Into<&Core::OffloadedRequests>},
      {"write_errors", Into<&Core::WriteErrors>},
      {"read_errors", Into<&Core::ReadErrors>},
      {"in_request", Into<&Core::InRequest>},
      {"vars", IntoAnyList<&Core::Vars>},
      {"req_info", Into<&Core::ReqInfo>},
  };
};

template <>
struct Record<Worker> {
  static constexpr std::string_view kName = "Worker";
  static constexpr Field<Worker> kFields[] = {
      {"id", Into<&Worker::ID>},
      {"pid", Into<&Worker::Pid>},
      {"accepting", Into<&Worker::Accepting>},
      {"requests", Into<&Worker::Requests>},
      {"delta_requests", Into<&Worker::DeltaRequests>},
      {"exceptions", Into<&Worker::Exceptions>},
      {"harakiri_count", Into<&Worker::HarakiriCount>},
      {"signals", Into<&Worker::Signals>},
      {"signal_queue", Into<&Worker::SignalQueue>},
      {"status", Into<&Worker::Status>},
      {"rss", Into<&Worker::Rss>},
      {"vsz", Into<&Worker::Vsz>},
      {"running_time", Into<&Worker::RunningTime>},
      {"last_spawn", Into<&Worker::LastSpawn>},
      {"respawn_count", Into<&Worker::RespawnCount>},
      {"tx", Into<&Worker::Tx>},
      {"avg_rt", Into<&Worker::AvgRt>},
      {"apps", Into<&Worker::Apps>},
      {"cores", Into<&Worker::Cores>},
  };
};

template <>
struct Record<Socket> {
  static constexpr std::string_view kName = "Socket";
  static constexpr Field<Socket> kFields[] = {
      {"name", Into<&Socket::Name>},     {"proto", Into<&Socket::Proto>},
      {"queue", Into<&Socket::Queue>},   {"max_queue", Into<&Socket::MaxQueue>},
      {"shared", Into<&Socket::Shared>}, {"can_offload", Into<&Socket::CanOffload>},
  };
};

template <>
struct Record<Cache> {
  static constexpr std::string_view kName = "Cache";
  static constexpr Field<Cache> kFields[] = {
      {"name", Into<&Cache::Name>},           {"hash", Into<&Cache::Hash>},
      {"hashsize", Into<&Cache::Hashsize>},   {"keysize", Into<&Cache::Keysize>},
      {"max_items", Into<&Cache::MaxItems>},  {"blocks", Into<&Cache::Blocks>},
      {"blocksize", Into<&Cache::Blocksize>}, {"items", Into<&Cache::Items>},
      {"hits", Into<&Cache::Hits>},           {"miss", Into<&Cache::Miss>},
      {"full", Into<&Cache::Full>},           {"last_modified_at", Into<&Cache::LastModifiedAt>},
  };
};

template <>
struct Record<Spooler> {
  static constexpr std::string_view kName = "Spooler";
  static constexpr Field<Spooler> kFields[] = {
      {"dir", Into<&Spooler::Dir>},
      {"tasks", Into<&Spooler::Tasks>},
      {"respawns", Into<&Spooler::Respawns>},
  };
};

template <>
struct Record<Daemon> {
  static constexpr std::string_view kName = "Daemon";
  static constexpr Field<Daemon> kFields[] = {
      {"cmd", Into<&Daemon::Cmd>},
      {"respawns", Into<&Daemon::Respawns>},
  };
};

template <>
struct Record<Vassal> {
  static constexpr std::string_view kName = "Vassal";
  static constexpr Field<Vassal> kFields[] = {
      {"id", Into<&Vassal::ID>},         {"loyal", Into<&Vassal::Loyal>},
      {"ready", Into<&Vassal::Ready>},   {"accepting", Into<&Vassal::Accepting>},
      {"cursed", Into<&Vassal::Cursed>}, {"respawns", Into<&Vassal::Respawns>},
  };
};

template <>
struct Record<Blacklisted> {
  static constexpr std::string_view kName = "Blacklisted";
  static constexpr Field<Blacklisted> kFields[] = {{"id", Into<&Blacklisted::ID>}};
};

// "vassals", which also tells that the document is an Emperor's.
bool IntoVassals(Ctx& c, dom::element e, UWSGIStats& r, std::string_view key) {
  // Only an array marks an Emperor; null or any other shape sets it false.
  r.Emperor = e.type() == dom::element_type::ARRAY;
  return Into<&UWSGIStats::Vassals>(c, e, r, key);
}

// "metrics": an object of {"type", "oid", "value"} records by name. Read
// like the extras (a member of another shape is passed over, never a reason
// to refuse the document), and only the instance's own.
bool IntoAppMetrics(Ctx& c, dom::element e, UWSGIStats& r, std::string_view) {
  // Nothing is kept unless options.appMetrics is set; a value that is not an object is ignored,
  // not refused.
  if (!c.options.appMetrics || e.type() != dom::element_type::OBJECT) return true;
  dom::object all = e.get_object().value_unsafe();
  for (auto [name, m] : all) {
    // Names of uWSGI's own metrics are skipped, so only the application's remain.
    if (IsUwsgiMetric(name) || m.type() != dom::element_type::OBJECT) continue;
    dom::object fields = m.get_object().value_unsafe();
    std::int64_t type = -1;
    std::optional<double> value;
    for (auto [k, v] : fields) {
      // A later "type" or "value" member overwrites an earlier one; a value that is a double is
      // never taken, which drops the metric.
      if (k == "type" && v.is_int64()) type = v.get_int64().value_unsafe();
      if (k == "value") {
        if (v.is_int64())
          value = static_cast<double>(v.get_int64().value_unsafe());
        else if (v.is_uint64())
          value = static_cast<double>(v.get_uint64().value_unsafe());
      }
    }
    // {"app.hits": {"type": 0, "value": 12}} gives ("app.hits", 0, 12.0); a missing or negative
    // type drops it.
    if (type >= 0 && value) r.Metrics.push_back({std::string(name), type, *value});
  }
  return true;
}

template <>
struct Record<UWSGIStats> {
  static constexpr std::string_view kName = "UWSGIStats";
  static constexpr Field<UWSGIStats> kFields[] = {
      {"version", Into<&UWSGIStats::Version>},
      {"listen_queue", Into<&UWSGIStats::ListenQueue>},
      {"listen_queue_errors", Into<&UWSGIStats::ListenQueueErrors>},
      {"signal_queue", Into<&UWSGIStats::SignalQueue>},
      {"load", Into<&UWSGIStats::Load>},
      {"pid", Into<&UWSGIStats::Pid>},
      {"uid", Into<&UWSGIStats::UID>},
      {"gid", Into<&UWSGIStats::Gid>},
      {"cwd", Into<&UWSGIStats::Cwd>},
      {"locks", Into<&UWSGIStats::Locks>},
      {"caches", Into<&UWSGIStats::Cache>},
      {"sockets", Into<&UWSGIStats::Sockets>},
      {"workers", Into<&UWSGIStats::Workers>},
      {"spoolers", Into<&UWSGIStats::Spoolers>},
      {"daemons", Into<&UWSGIStats::Daemons>},
      {"throttle_level", Into<&UWSGIStats::ThrottleLevel>},
      {"vassals", IntoVassals},
      {"blacklist", Into<&UWSGIStats::Blacklist>},
      {"metrics", IntoAppMetrics},
  };
};

}  // namespace

bool IsUwsgiMetric(std::string_view name) {
  // IntoAppMetrics skips every name this matches.
  return name.starts_with("core.") || name.starts_with("worker.") || name.starts_with("socket.") ||
         name == "rss_size" || name == "vsz_size";
}

utils::Result<UWSGIStats> DecodeStats(const std::string& body, DecodeOptions options) {
  // One parser per thread keeps its buffers between documents, unless a
  // document far larger than any real instance's grew them: those go back.
  thread_local dom::parser parser;
  // 2 << 20 is 2,097,152 bytes.
  constexpr std::size_t kKeptCapacity = 2 << 20;  // the largest capture is 569 kB
  struct Shrink {
    dom::parser& p;
    // Runs on every return, after the result has been built; the decoders copy each string into
    // its own member.
    ~Shrink() {
      if (p.capacity() > kKeptCapacity) p = dom::parser{};
    }
  } shrink{parser};
  dom::element root;
  auto err = parser.parse(body).get(root);
  std::string repaired;
  // Only a UTF-8 error gets a second parse, of a repaired copy; any other error, or one left after
  // repair, is returned.
  if (err == simdjson::UTF8_ERROR) {
    // Invalid UTF-8 inside strings becomes U+FFFD, as lenient JSON readers
    // do, rather than losing the whole instance over one odd byte in a path.
    repaired = utils::ToValidUtf8(body);
    err = parser.parse(repaired).get(root);
  }
  if (err) return utils::Fail(std::string("invalid JSON: ") + simdjson::error_message(err));
  UWSGIStats stats;
  // A bare null document is not an error: it yields an empty UWSGIStats.
  if (root.is_null()) return stats;
  // Any other non-object root fails, e.g. "json: cannot unmarshal array into value of type
  // UWSGIStats".
  if (root.type() != dom::element_type::OBJECT)
    return utils::Fail(
        fmt::format("json: cannot unmarshal {} into value of type UWSGIStats", JsonKind(root)));
  Ctx c;
  c.options = options;
  // The top level has no record or key of its own; each field decoder supplies its own record name
  // and key.
  if (!Decode(c, root, stats, Where{})) return utils::Fail(std::move(c.err));
  return stats;
}

}  // namespace metrics
