#pragma once
// Every option of the program: the command line's flags and the keys of the
// YAML files, with their defaults. They are declared in one place
// (options.cpp), parsed once and read once per start, and handed to the
// modules that use them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml.h"
#include "logger/config.h"
#include "utils/duration.h"
#include "utils/error.h"

namespace exporter {

inline constexpr const char* kDefaultConfigPath = "/etc/varn-exporter/velkor.yaml";

// Threads a collection may start: far more than any host's stats servers
// answer at once, low enough that a typing slip cannot exhaust the process.
inline constexpr std::int64_t kMaxFetchConcurrency = 256;
// Open connections allowed at most: each holds a descriptor.
inline constexpr std::int64_t kMaxConnectionsLimit = 1 << 20;

// What the file named by --config sets.
struct Config {
  logger::Config Logging;        // "log"
  std::string Address;           // "address"
  std::int64_t Port = 0;         // "port"
  std::string MetricsPath;       // "metricsPath"
  bool ExtendedMetrics = false;  // "extended_metrics": the operator signals
  // "scrape_timeout_offset": taken off the scraper's time-out
  // (X-Prometheus-Scrape-Timeout-Seconds) to make the collection's deadline.
  utils::Duration ScrapeTimeoutOffset = 500 * utils::kMillisecond;
  std::int64_t FetchConcurrency = 8;  // "fetch_concurrency": stats servers read at once
  // The front door: "header_timeout", "idle_timeout", "write_timeout",
  // "max_connections", and "web_config_file" (TLS, basic auth, headers).
  utils::Duration HeaderTimeout = 10 * utils::kSecond;
  utils::Duration IdleTimeout = 60 * utils::kSecond;
  utils::Duration WriteTimeout = 30 * utils::kSecond;
  std::int64_t MaxConnections = 512;
  std::string WebConfigFile{};
};

// level "debug", "/var/log/exporter.log", "10MB", 168h, 127.0.0.1:8080, "/metrics".
const Config& DefaultConfig();

// The command line's values, holding their defaults until it is parsed.
struct Flags {
  bool Version = false;                                // --version: answered by main first
  std::string ScrapeUri;                               // -s, --scrape_uri
  bool Insecure = false;                               // --insecure: recorded only
  std::string ConfigFile = kDefaultConfigPath;         // -c, --config
  utils::Duration RateLimitInterval = utils::kSecond;  // --rate_limit_interval
  std::int64_t RateLimitSize = 100;                    // --rate_limit_size
  bool UseRatelimit = false;                           // --use_ratelimit
  bool ExtendedMetrics = false;                        // --extended_metrics
  // Flags that mirror a key of the --config file: given, they win over it.
  std::optional<utils::Duration> ScrapeTimeoutOffset;  // --scrape_timeout_offset
  std::optional<std::int64_t> FetchConcurrency;        // --fetch_concurrency
  std::optional<utils::Duration> HeaderTimeout;        // --header_timeout
  std::optional<utils::Duration> IdleTimeout;          // --idle_timeout
  std::optional<utils::Duration> WriteTimeout;         // --write_timeout
  std::optional<std::int64_t> MaxConnections;          // --max_connections
  std::optional<std::string> WebConfigFile;            // --web_config_file
};

// The process's arguments as main received them.
struct CommandLine {
  std::string Program = "velkor";  // the last element of the path it was started by
  std::vector<std::string> Args;   // the arguments after it
};
CommandLine ReadCommandLine(int argc, char** argv);

// What the parser made of the arguments (the program path left out).
struct ParsedFlags {
  Flags flags;
  // -1: parsed, carry on. Otherwise the process ends with this status after
  // text goes to standard error: 0 with the usage for --help, 1 with
  // "<program>: error: <reason>, try --help".
  int exitStatus = -1;
  std::string text;
};
ParsedFlags ParseFlags(const std::string& program, const std::vector<std::string>& args);

// Puts the flags that mirror a key of the --config file over cfg, then
// checks the values that have limits; the error names the option.
[[nodiscard]] utils::Result<> Settle(const Flags& flags, Config& cfg);

// The file named by --config, read once per start.
struct ConfigFile {
  std::string Path;
  bool Exists = false;                 // its status could be read
  bool Opened = false;                 // it could be opened for reading
  utils::Result<std::string> Content;  // or why it could not be opened or read
};
ConfigFile ReadConfigFile(const std::string& path);

// Overlays cfg with the first YAML document of content, by the rules of
// config::Decode. A syntax error changes nothing.
[[nodiscard]] utils::Result<> DecodeConfig(const std::string& content, Config& cfg);
// The same for the scrape settings. With requireDocument, a content without
// any document (empty, or only comments) is the error "EOF".
[[nodiscard]] utils::Result<> DecodeSettings(const std::string& content, config::Settings& s,
                                             bool requireDocument);

// The keys "sockets" and "socket_types" of the socket search list's files.
std::vector<config::Key> SocketKeys(config::TextMap& sockets, config::TextMap& socketTypes);

// Fills target from the file named by --config, with the log lines of a
// missing or unreadable file.
[[nodiscard]] utils::Result<> Unpack(const ConfigFile& file, config::Settings& target);

// Start-up step: creates the process-wide collector Registry.
void StartUp();

}  // namespace exporter
