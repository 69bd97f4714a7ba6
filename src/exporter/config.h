#pragma once
// Every option of the program: the command line's flags and the keys of the
// --config file, declared once each (options.cpp) with their defaults. One
// table drives the flag parser and the YAML reader alike.
#include <cstdint>
#include <string>
#include <vector>

#include "logger/config.h"
#include "utils/duration.h"
#include "utils/error.h"

namespace exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/varn-exporter/velkor.yaml";

// Threads a collection may read with: far more than any host's stats servers
// answer at once, low enough that a typing slip cannot exhaust the process.
inline constexpr std::int64_t kMaxFetchConcurrency = 256;
// Open connections allowed at most: each holds a descriptor.
inline constexpr std::int64_t kMaxConnectionsLimit = 1 << 20;
// Series one domain may be allowed at most.
inline constexpr std::int64_t kMaxSeriesLimit = 100'000'000;

// One start's settings: each field is a flag, a key of the --config file, or
// both (a flag given wins over the key).
struct Config {
  logger::Config Logging;        // "log"
  std::string Address;           // "address"
  std::int64_t Port = 0;         // "port"
  std::string MetricsPath;       // "metricsPath"
  bool ExtendedMetrics = false;  // "extended_metrics", --extended_metrics: the operator signals
  // "scrape_timeout_offset": taken off the scraper's time-out
  // (X-Prometheus-Scrape-Timeout-Seconds) to make the collection's deadline.
  utils::Duration ScrapeTimeoutOffset = 500 * utils::kMillisecond;
  std::int64_t FetchConcurrency = 8;  // "fetch_concurrency": stats servers read at once
  // "max_series_per_domain": the most series one domain may add to an answer.
  std::int64_t MaxSeriesPerDomain = 100000;
  // "collection_log_level": the collection logger's threshold (debug, info,
  // warn or error).
  std::string CollectionLogLevel = "debug";
  // "app_metrics": the instances' own metrics (uWSGI's metrics subsystem),
  // named by default or by the rules of "app_metric_mappings".
  bool AppMetrics = false;
  // The front door: "header_timeout", "idle_timeout", "write_timeout",
  // "max_connections", and "web_config_file" (TLS, basic auth, headers).
  utils::Duration HeaderTimeout = 10 * utils::kSecond;
  utils::Duration IdleTimeout = 60 * utils::kSecond;
  utils::Duration WriteTimeout = 30 * utils::kSecond;
  std::int64_t MaxConnections = 512;
  std::string WebConfigFile{};

  // The scrape settings: the flags -s/--scrape_uri and --insecure, and the
  // file's keys of the same names, read apart (Unpack). Recorded only.
  std::string ScrapeUri{};
  bool Insecure = false;
  // Flags only.
  std::string ConfigFile = kDefaultConfigPath;         // -c, --config
  utils::Duration RateLimitInterval = utils::kSecond;  // --rate_limit_interval
  std::int64_t RateLimitSize = 100;                    // --rate_limit_size
  bool UseRatelimit = false;                           // --use_ratelimit
  bool Version = false;                                // --version: answered by main first
};

// level "debug", "/var/log/exporter.log", "10MB", 168h, 127.0.0.1:8080, "/metrics".
const Config& DefaultConfig();

// The process's arguments as main received them.
struct CommandLine {
  std::string Program = "velkor";  // the last element of the path it was started by
  std::vector<std::string> Args;   // the arguments after it
};
CommandLine ReadCommandLine(int argc, char** argv);

// What the parser made of the arguments (the program path left out).
struct ParsedFlags {
  Config flags;             // the defaults, with the given flags over them
  std::vector<bool> given;  // per option of the table: given on the command line
  // -1: parsed, carry on. Otherwise the process ends with this status after
  // text goes to standard error: 0 with the usage for --help, 1 with
  // "<program>: error: <reason>, try --help".
  int exitStatus = -1;
  std::string text;
};
ParsedFlags ParseFlags(const std::string& program, const std::vector<std::string>& args);

// Puts the given flags over cfg, then checks every value against its row's
// limits; the error names the option.
[[nodiscard]] utils::Result<> Settle(const ParsedFlags& flags, Config& cfg);

// The file named by --config, read once per start.
struct ConfigFile {
  std::string Path;
  bool Exists = false;                 // its status could be read
  bool Opened = false;                 // it could be opened for reading
  utils::Result<std::string> Content;  // or why it could not be opened or read
};
ConfigFile ReadConfigFile(const std::string& path);

// Overlays cfg with the first YAML document of content, by the rules of
// config::Decode: the file's own keys, not the scrape settings. A syntax
// error changes nothing.
[[nodiscard]] utils::Result<> DecodeConfig(const std::string& content, Config& cfg);
// The same for the scrape settings (scrape_uri, insecure) alone. With
// requireDocument, a content without any document (empty, or only comments)
// is the error "EOF".
[[nodiscard]] utils::Result<> DecodeSettings(const std::string& content, Config& cfg,
                                             bool requireDocument);

// Everything a start reads before it says anything: the command line, the
// --config file and what the two make together.
struct Options {
  ParsedFlags parsed;
  ConfigFile file;
  utils::Result<> decoded;  // the file's own keys read, or why not
  Config settled;           // the flags over the file over the defaults
  utils::Result<> usable;   // the settled values are within their limits, or why not
};
Options ReadOptions(const CommandLine& args);

// The lines of reading the --config file's own keys ("Loaded config file
// from: ...", or why the defaults stay).
void ReportConfig(const Options& o);

// The socket configuration's keys (sockets, socket_types, discover) that
// content holds at its top level.
std::vector<std::string> SocketKeysIn(const std::string& content);

// Fills target's scrape settings from the file named by --config, with the
// log lines of a missing or unreadable file.
[[nodiscard]] utils::Result<> Unpack(const ConfigFile& file, Config& target);

// After Unpack: a non-empty --scrape_uri overrides the file's (with its info
// line); an invalid scrape URI and insecure mode (file or flag) are reported
// at warning level.
void ApplyFlags(Config& scrape, const Config& flags);

}  // namespace exporter
