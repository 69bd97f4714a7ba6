// Every option of the program in one table: a row per setting, naming its
// YAML key, its flag (with its letter), its help text, the field it fills and
// the limits of its value. The same rows declare the flags to the parser,
// build the YAML reader's keys and check the settled values. The usage lists
// the flags in the table's order, after --help.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <limits>
#include <span>
#include <variant>

#include "config/yaml.h"
#include "exporter/config.h"
#include "logger/log.h"
#include "utils/file.h"
#include "utils/http.h"

namespace exporter {
namespace {

// The field a row fills, reached through any depth of members:
// Field<&Config::Logging, &logger::Config::Level>.
template <class T>
using At = T& (*)(Config&);
// A left fold of pointer-to-member accesses: Field<&Config::Logging, &logger::Config::Level>
// yields c.Logging.Level, as a reference that the row can both read and write.
template <auto... Members>
auto& Field(Config& c) {
  return (c.*....*Members);
}

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// A Text row limits its value only when oneOf is set; otherwise any string passes OutOfLimits.
struct Text {
  At<std::string> at;
  const char* kind = "TEXT";  // the usage's name for the value
  std::span<const std::string_view> oneOf = {};  // the values allowed; empty: any
};

constexpr std::string_view kLevels[] = {"debug", "info", "warn", "error"};
struct Switch {
  At<bool> at;
};
struct Count {
  At<std::int64_t> at;
  std::int64_t min = -kNoLimit;  // "<key> must be from min to max"
  std::int64_t max = kNoLimit;
};
struct Span {  // a duration (utils::Duration is an integer type, hence the tag)
  At<utils::Duration> at;
  // Any accepts every value, NotNegative allows 0, and Positive needs more than 0.
  enum Floor { Any, NotNegative, Positive } floor = Any;
  // The file's value needs a unit: a bare 10 would mean ten nanoseconds
  // where ten seconds were surely meant.
  bool unitRequired = false;
};
using Value = std::variant<Text, Switch, Count, Span>;

// Which reading of the --config file takes the key: the file's own keys, or
// the scrape settings, read apart after logging is set up.
enum class Reader { Common, Scrape };

// Rows whose keys share a section, such as the "log." rows, must stay next to each other. KeysOf
// only adds to the last nested entry, so a split section would make a second mapping of the same
// name.
struct Option {
  std::string_view key;   // "log.level" lies in the "log" mapping; empty: a flag only
  std::string_view flag;  // the parser's names ("-c,--config"); empty: a key only
  std::string_view help;
  Value value;
  Reader reader = Reader::Common;
};

// ParsedFlags::given has one entry per row, matched by index, so Declare and Settle must walk this
// array in the same order.
const Option kOptions[] = {
    {"log.level", {}, {}, Text{Field<&Config::Logging, &logger::Config::Level>}},
    {"log.log_path", {}, {}, Text{Field<&Config::Logging, &logger::Config::LogPath>}},
    {"log.max_size", {}, {}, Text{Field<&Config::Logging, &logger::Config::MaxSize>}},
    {"log.max_age", {}, {}, Span{Field<&Config::Logging, &logger::Config::MaxAge>}},
    {"address", {}, {}, Text{Field<&Config::Address>}},
    {"port", {}, {}, Count{Field<&Config::Port>}},
    {"metricsPath", {}, {}, Text{Field<&Config::MetricsPath>}},
    {"scrape_uri", "-s,--scrape_uri", "Scrape URI", Text{Field<&Config::ScrapeUri>},
     Reader::Scrape},
    {"insecure", "--insecure", "Ignore server certificate if using https, Default: false.",
     Switch{Field<&Config::Insecure>}, Reader::Scrape},
    {{}, "-c,--config", "Configuration file", Text{Field<&Config::ConfigFile>}},
    {{}, "--rate_limit_interval", "rate limit interval", Span{Field<&Config::RateLimitInterval>}},
    {{}, "--rate_limit_size", "rate limit size", Count{Field<&Config::RateLimitSize>}},
    {{}, "--use_ratelimit", "use rate limit", Switch{Field<&Config::UseRatelimit>}},
    {"extended_metrics", "--extended_metrics",
     "Also export the operator signals (same as extended_metrics: true)",
     Switch{Field<&Config::ExtendedMetrics>}},
    {"scrape_timeout_offset", "--scrape_timeout_offset",
     "Taken off the scraper's time-out (X-Prometheus-Scrape-Timeout-Seconds) to make the "
     "deadline of a collection (same as scrape_timeout_offset)",
     Span{Field<&Config::ScrapeTimeoutOffset>, Span::NotNegative, true}},
    {"fetch_concurrency", "--fetch_concurrency",
     "Stats servers read at once; 1 reads them one after another (same as fetch_concurrency)",
     Count{Field<&Config::FetchConcurrency>, 1, kMaxFetchConcurrency}},
    {"collection_log_level", "--collection_log_level",
     "The collection's lines on standard error from this level on: debug, info, warn or error "
     "(same as collection_log_level)",
     Text{Field<&Config::CollectionLogLevel>, "LEVEL", kLevels}},
    {"app_metrics", "--app_metrics",
     "Also export the instances' own metrics, kept by uWSGI's metrics subsystem (same as "
     "app_metrics: true)",
     Switch{Field<&Config::AppMetrics>}},
    {"max_series_per_domain", "--max_series_per_domain",
     "A domain whose stats document makes more series than this fails, as an unreadable one "
     "does (same as max_series_per_domain)",
     Count{Field<&Config::MaxSeriesPerDomain>, 1, kMaxSeriesLimit}},
    {"header_timeout", "--header_timeout",
     "A request must arrive within this, from the accept or its first byte (same as "
     "header_timeout)",
     Span{Field<&Config::HeaderTimeout>, Span::Positive, true}},
    {"idle_timeout", "--idle_timeout",
     "An idle kept-alive connection closes after this (same as idle_timeout)",
     Span{Field<&Config::IdleTimeout>, Span::Positive, true}},
    {"write_timeout", "--write_timeout",
     "An answer the client does not take within this is abandoned (same as write_timeout)",
     Span{Field<&Config::WriteTimeout>, Span::Positive, true}},
    {"max_connections", "--max_connections", "Open connections at most (same as max_connections)",
     Count{Field<&Config::MaxConnections>, 1, kMaxConnectionsLimit}},
    {"web_config_file", "--web_config_file",
     "Web configuration file: TLS, basic auth, response headers (same as web_config_file)",
     Text{Field<&Config::WebConfigFile>, "FILE"}},
    {{},
     "--version",
     "Print the version, commit and build date, and exit",
     Switch{Field<&Config::Version>}},
};
constexpr std::size_t kCount = std::size(kOptions);

// The option's name in messages: its key, else its long flag.
std::string_view NameOf(const Option& o) {
  // The long flag is whatever follows the last "--": "-s,--scrape_uri" gives scrape_uri.
  if (!o.key.empty()) return o.key;
  auto dashes = o.flag.rfind("--");
  return o.flag.substr(dashes + 2);
}

utils::Duration ParseDurationFlag(const std::string& text) {
  auto d = utils::ParseDuration(text);
  // Thrown as a validation error so that CLI11 reports a bad duration like any other parse error,
  // which ParseFlags turns into status 1.
  if (!d) throw CLI::ValidationError(d.error().What());
  return *d;
}

void Declare(CLI::App& app, Config& into, std::vector<CLI::Option*>& declared) {
  app.set_help_flag("-h,--help", "Show this help and exit");
  const Config& defaults = DefaultConfig();
  // A mutable copy only because the row accessors take a non-const Config; it supplies the
  // defaults shown in the usage.
  Config shown = defaults;  // the defaults read through the same fields
  for (const auto& row : kOptions) {
    if (row.flag.empty()) {
      // Key-only rows still take a slot, so declared stays index-aligned with kOptions.
      declared.push_back(nullptr);
      continue;
    }
    std::string names(row.flag), help(row.help);
    CLI::Option* opt = std::visit(
        [&](const auto& v) -> CLI::Option* {
          using V = std::decay_t<decltype(v)>;
          // The callbacks capture this reference into into, which must outlive the parse;
          // ParseFlags passes its own out.flags.
          auto& field = v.at(into);
          if constexpr (std::is_same_v<V, Switch>) {
            return app.add_flag(names, field, help);
          } else if constexpr (std::is_same_v<V, Span>) {
            // Durations arrive as text and go through ParseDurationFlag; the default shown is the
            // formatted default duration.
            return app
                .add_option_function<std::string>(
                    names, [&field](const std::string& t) { field = ParseDurationFlag(t); }, help)
                ->type_name("DURATION")
                ->default_str(utils::FormatDuration(v.at(shown)));
          } else if constexpr (std::is_same_v<V, Count>) {
            return app
                .add_option_function<std::int64_t>(
                    names, [&field](const std::int64_t& n) { field = n; }, help)
                ->type_name("INT")
                ->default_str(std::to_string(v.at(shown)));
          } else {
            auto* o = app.add_option_function<std::string>(
                             names, [&field](const std::string& t) { field = t; }, help)
                          ->type_name(v.kind);
            // An empty default, as web_config_file has, is left out of the usage instead of being
            // shown as an empty string.
            if (!v.at(shown).empty()) o->default_str(v.at(shown));
            return o;
          }
        },
        row.value);
    declared.push_back(opt);
  }
}

// Copies the row's field from one settings value to another.
void Copy(const Option& row, Config& from, Config& to) {
  // Generic over the row's type: whatever field the accessor reaches is assigned across.
  std::visit([&](const auto& v) { v.at(to) = v.at(from); }, row.value);
}

// Why the row's value in cfg is out of its limits, or nothing.
std::optional<std::string> OutOfLimits(const Option& row, Config& cfg) {
  auto name = NameOf(row);
  // Checked only where a row sets limits: a Text with oneOf, a Count's range, or a Span's floor.
  // Switch rows and free Text always pass. For example, fetch_concurrency 0 gives
  // "fetch_concurrency must be from 1 to 256, not 0".
  if (const auto* t = std::get_if<Text>(&row.value); t != nullptr && !t->oneOf.empty()) {
    const auto& v = t->at(cfg);
    if (std::find(t->oneOf.begin(), t->oneOf.end(), v) == t->oneOf.end())
      return fmt::format("{} must be one of {}, not \"{}\"", name, fmt::join(t->oneOf, ", "), v);
  } else if (const auto* c = std::get_if<Count>(&row.value)) {
    auto n = c->at(cfg);
    if (n < c->min || n > c->max)
      return fmt::format("{} must be from {} to {}, not {}", name, c->min, c->max, n);
  } else if (const auto* s = std::get_if<Span>(&row.value)) {
    auto d = s->at(cfg);
    // A NotNegative span accepts 0, so a scrape_timeout_offset of 0 takes nothing off the
    // scraper's time-out; a Positive span refuses 0.
    if (s->floor == Span::NotNegative && d < 0)
      return fmt::format("{} must not be negative, not {}", name, utils::FormatDuration(d));
    if (s->floor == Span::Positive && d <= 0)
      return fmt::format("{} must be longer than 0, not {}", name, utils::FormatDuration(d));
  }
  return std::nullopt;
}

// The YAML reader's keys for one reading of the file, landing in cfg.
std::vector<config::Key> KeysOf(Reader reader, Config& cfg) {
  // Each target points into cfg, so cfg must outlive the Decode that uses these keys; Span rows
  // carry their unitRequired into DurationOf.
  std::vector<config::Key> keys;
  for (const auto& row : kOptions) {
    if (row.key.empty() || row.reader != reader) continue;
    config::Target target = std::visit(
        [&](const auto& v) -> config::Target {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Span>)
            return config::DurationOf{&v.at(cfg), v.unitRequired};
          else
            return &v.at(cfg);
        },
        row.value);
    auto dot = row.key.find('.');
    if (dot == std::string_view::npos) {
      keys.push_back({row.key, target, {}, {}});
      continue;
    }
    // A key of a nested mapping: the mapping's entry is made by its first key.
    auto section = row.key.substr(0, dot);
    // A new nested entry is made only when the previous entry is not of this section: "log.level"
    // makes the "log" entry and "log.log_path" adds to it.
    if (keys.empty() || keys.back().name != section)
      keys.push_back({section, {}, {}, section == "log" ? "logger.Config" : section});
    keys.back().keys.push_back({row.key.substr(dot + 1), target, {}, {}});
  }
  return keys;
}

}  // namespace

const Config& DefaultConfig() {
  // Aggregate initialization fills Logging, Address, Port and MetricsPath in declaration order;
  // every later field keeps its member initializer. The value is built once, on the first call.
  static const Config kDefaults{
      logger::Config{"debug", "/var/log/exporter.log", "10MB", 168 * utils::kHour},
      "127.0.0.1",
      8080,
      "/metrics",
  };
  return kDefaults;
}

CommandLine ReadCommandLine(int argc, char** argv) {
  CommandLine c;
  // With no argv[0] the program name stays "velkor"; otherwise "/usr/bin/velkor" gives "velkor".
  if (argc > 0 && argv[0] != nullptr) {
    std::string path = argv[0];
    auto slash = path.find_last_of('/');
    c.Program = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  // std::min skips argv[0] when it exists; with argc 0 the list is empty.
  c.Args.assign(argv + std::min(argc, 1), argv + argc);
  return c;
}

ParsedFlags ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  ParsedFlags out;
  // Starting from the defaults, each given flag's callback writes over its field; flags that are
  // not given leave the default in place.
  out.flags = DefaultConfig();
  CLI::App app{"Prometheus exporter for uWSGI stats servers", program};
  std::vector<CLI::Option*> declared;
  Declare(app, out.flags, declared);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last-first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out.exitStatus = 0;
    out.text = app.help();
  } catch (const CLI::CallForAllHelp&) {
    out.exitStatus = 0;
    out.text = app.help("", CLI::AppFormatMode::All);
  } catch (const CLI::ParseError& e) {
    std::string reason = e.what();
    // The trailing newline is removed so that ", try --help" stays on the same line as the reason.
    if (!reason.empty() && reason.back() == '\n') reason.pop_back();
    out.exitStatus = 1;
    out.text = program + ": error: " + reason + ", try --help\n";
  }
  // Recorded even after a failed parse, from each option's own count; key-only rows are never
  // counted as given.
  for (auto* opt : declared) out.given.push_back(opt != nullptr && opt->count() > 0);
  return out;
}

// cfg arrives holding the file over the defaults, and only flags actually given overwrite it, so a
// flag left at its default cannot undo a file value. For example, a file fetch_concurrency of 4
// with no flag keeps 4, while --fetch_concurrency 16 gives 16. The error is the first row out of
// limits, in table order.
utils::Result<> Settle(const ParsedFlags& flags, Config& cfg) {
  Config given = flags.flags;
  for (std::size_t i = 0; i < kCount && i < flags.given.size(); ++i)
    if (flags.given[i]) Copy(kOptions[i], given, cfg);
  for (const auto& row : kOptions)
    if (auto why = OutOfLimits(row, cfg)) return utils::Fail(*why);
  return {};
}

ConfigFile ReadConfigFile(const std::string& path) {
  ConfigFile f{path, utils::FileExists(path), false, {}};
  auto fd = utils::OpenFile(path);
  f.Opened = fd.has_value();
  f.Content = f.Opened ? utils::ReadAll(*fd, path) : std::unexpected(fd.error());
  return f;
}

// Reads the file's own keys only; a text without a document decodes to no change.
utils::Result<> DecodeConfig(const std::string& content, Config& cfg) {
  auto root = config::LoadYaml(content);
  if (!root) return std::unexpected(root.error());
  return config::Decode(*root, KeysOf(Reader::Common, cfg), "exporter.Config");
}

utils::Result<> DecodeSettings(const std::string& content, Config& cfg, bool requireDocument) {
  auto root = config::LoadYaml(content);
  if (!root) return std::unexpected(root.error());
  // Only an Undefined root, from text of blanks and comments, is "EOF"; "---" alone is a Null
  // document and passes with nothing changed.
  if (requireDocument && !root->IsDefined()) return utils::Fail("EOF");
  return config::Decode(*root, KeysOf(Reader::Scrape, cfg), "config.Settings");
}

Options ReadOptions(const CommandLine& args) {
  // settled starts at the defaults, not at the parsed flags, so the file can be laid over it
  // before the given flags are.
  Options o{ParseFlags(args.Program, args.Args), {}, {}, DefaultConfig(), {}};
  // The flags are parsed first because --config names the file to read.
  o.file = ReadConfigFile(o.parsed.flags.ConfigFile);
  if (!o.file.Content)
    o.decoded = std::unexpected(o.file.Content.error());
  else
    o.decoded = DecodeConfig(*o.file.Content, o.settled);
  o.usable = Settle(o.parsed, o.settled);
  return o;
}

void ReportConfig(const Options& o) {
  auto& log = logger::Log();
  if (!o.file.Content) {
    log.Errorf("Failed to read config file: {}", o.file.Content.error().What());
    log.Info("Use default config");
  } else if (!o.decoded) {
    log.Errorf("Failed to parse config file: {}", o.decoded.error().What());
    log.Info("Use default config");
  } else {
    log.Infof("Loaded config file from: {}", o.file.Path);
    log.Info("CommonConfig file loaded");
  }
}

std::vector<std::string> SocketKeysIn(const std::string& content) {
  std::vector<std::string> found;
  auto root = config::LoadYaml(content);
  // Text that does not parse, or whose root is not a mapping, names no keys.
  if (!root || !root->IsMap()) return found;
  // A key counts when it is present at the top level, whatever its value.
  for (const char* key : {"sockets", "socket_types", "discover"})
    if ((*root)[key]) found.emplace_back(key);
  return found;
}

utils::Result<> Unpack(const ConfigFile& file, Config& target) {
  auto& log = logger::Log();
  // A missing file is not an error here: the target keeps its values and only log lines are
  // written.
  if (!file.Exists) {
    log.Errorf("{} file not found", file.Path);
    log.Debug("Use default config");
    return {};
  }
  if (!file.Opened) {
    log.Error("Failed to open config file: " + file.Content.error().What());
    return std::unexpected(file.Content.error());
  }
  if (!file.Content) return std::unexpected(file.Content.error());  // reading failed
  // Unlike the file's own keys, the scrape settings treat an empty file, or one of only comments,
  // as an error ("EOF").
  return DecodeSettings(*file.Content, target, /*requireDocument=*/true);
}

void ApplyFlags(Config& scrape, const Config& flags) {
  auto& log = logger::Log();
  // Only a non-empty flag overrides, so a --scrape_uri given as empty leaves the file's value.
  if (!flags.ScrapeUri.empty()) {
    log.Info("Using command-line parameters to override configuration parameters");
    scrape.ScrapeUri = flags.ScrapeUri;
  }
  if (!scrape.ScrapeUri.empty()) {
    if (auto ok = utils::ValidateURI(scrape.ScrapeUri); !ok) {
      log.Warnf("Invalid scrape uri: \"{}\": {}", scrape.ScrapeUri, ok.error().What());
      // An invalid URI is dropped to empty instead of being kept, after its warning.
      scrape.ScrapeUri.clear();
      log.Warnf("Use default scrape uri: {}", scrape.ScrapeUri);
    }
  }
  // Either source alone is enough for the warning; scrape.Insecure holds the value that Unpack
  // decoded from the file.
  if (flags.Insecure || scrape.Insecure)
    log.Warn("Insecure mode enabled, this is not recommended for production use.");
}

}  // namespace exporter
