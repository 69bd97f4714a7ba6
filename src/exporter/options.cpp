// Every option of the program in one place: each flag with its letter, help
// text and the field it fills (its kind is the field's type, its default the
// field's initial value), and each YAML key with the field it fills (defaults
// in DefaultConfig). The usage lists the flags in this order, after --help.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <variant>

#include "exporter/config.h"

namespace exporter {
namespace {

// utils::Duration is an integer type, so a duration flag needs a tag of its own.
struct DurationFlag {
  utils::Duration Flags::*member;
};
// A flag that mirrors a key of the --config file: what it holds once given,
// and the field of the file's settings it then overrides.
template <class T>
struct Mirror {
  std::optional<T> Flags::*given;
  T Config::*field;
};
struct MirrorDuration : Mirror<utils::Duration> {};
struct MirrorCount : Mirror<std::int64_t> {};
struct MirrorText : Mirror<std::string> {};
using FlagTarget = std::variant<std::string Flags::*, bool Flags::*, std::int64_t Flags::*,
                                DurationFlag, MirrorDuration, MirrorCount, MirrorText>;

struct FlagRow {
  const char* names;
  const char* help;
  FlagTarget target;
};

const FlagRow kFlags[] = {
    {"-s,--scrape_uri", "Scrape URI", &Flags::ScrapeUri},
    {"--insecure", "Ignore server certificate if using https, Default: false.", &Flags::Insecure},
    {"-c,--config", "Configuration file", &Flags::ConfigFile},
    {"--rate_limit_interval", "rate limit interval", DurationFlag{&Flags::RateLimitInterval}},
    {"--rate_limit_size", "rate limit size", &Flags::RateLimitSize},
    {"--use_ratelimit", "use rate limit", &Flags::UseRatelimit},
    {"--extended_metrics", "Also export the operator signals (same as extended_metrics: true)",
     &Flags::ExtendedMetrics},
    {"--scrape_timeout_offset",
     "Taken off the scraper's time-out (X-Prometheus-Scrape-Timeout-Seconds) to make the "
     "deadline of a collection (same as scrape_timeout_offset)",
     MirrorDuration{{&Flags::ScrapeTimeoutOffset, &Config::ScrapeTimeoutOffset}}},
    {"--fetch_concurrency",
     "Stats servers read at once; 1 reads them one after another (same as fetch_concurrency)",
     MirrorCount{{&Flags::FetchConcurrency, &Config::FetchConcurrency}}},
    {"--header_timeout",
     "A request must arrive within this, from the accept or its first byte (same as "
     "header_timeout)",
     MirrorDuration{{&Flags::HeaderTimeout, &Config::HeaderTimeout}}},
    {"--idle_timeout", "An idle kept-alive connection closes after this (same as idle_timeout)",
     MirrorDuration{{&Flags::IdleTimeout, &Config::IdleTimeout}}},
    {"--write_timeout",
     "An answer the client does not take within this is abandoned (same as write_timeout)",
     MirrorDuration{{&Flags::WriteTimeout, &Config::WriteTimeout}}},
    {"--max_connections", "Open connections at most (same as max_connections)",
     MirrorCount{{&Flags::MaxConnections, &Config::MaxConnections}}},
    {"--web_config_file",
     "Web configuration file: TLS, basic auth, response headers (same as web_config_file)",
     MirrorText{{&Flags::WebConfigFile, &Config::WebConfigFile}}},
    {"--version", "Print the version, commit and build date, and exit", &Flags::Version},
};

utils::Duration ParseDurationFlag(const std::string& text) {
  auto d = utils::ParseDuration(text);
  if (!d) throw CLI::ValidationError(d.error().What());
  return *d;
}

void Declare(CLI::App& app, Flags& f) {
  app.set_help_flag("-h,--help", "Show this help and exit");
  for (const auto& row : kFlags) {
    std::visit(
        [&](auto target) {
          using T = decltype(target);
          if constexpr (std::is_same_v<T, bool Flags::*>) {
            app.add_flag(row.names, f.*target, row.help);
          } else if constexpr (std::is_same_v<T, DurationFlag>) {
            utils::Duration& value = f.*target.member;
            app.add_option_function<std::string>(
                   row.names, [&value](const std::string& text) { value = ParseDurationFlag(text); },
                   row.help)
                ->type_name("DURATION")
                ->default_str(utils::FormatDuration(value));
          } else if constexpr (std::is_same_v<T, MirrorDuration>) {
            auto& given = f.*target.given;
            app.add_option_function<std::string>(
                   row.names, [&given](const std::string& text) { given = ParseDurationFlag(text); },
                   row.help)
                ->type_name("DURATION")
                ->default_str(utils::FormatDuration(DefaultConfig().*target.field));
          } else if constexpr (std::is_same_v<T, MirrorText>) {
            auto& given = f.*target.given;
            app.add_option_function<std::string>(
                   row.names, [&given](const std::string& text) { given = text; }, row.help)
                ->type_name("FILE");
          } else if constexpr (std::is_same_v<T, MirrorCount>) {
            auto& given = f.*target.given;
            app.add_option_function<std::int64_t>(
                   row.names, [&given](const std::int64_t& n) { given = n; }, row.help)
                ->type_name("INT")
                ->default_str(std::to_string(DefaultConfig().*target.field));
          } else {
            auto* opt = app.add_option(row.names, f.*target, row.help);
            if constexpr (std::is_same_v<T, std::string Flags::*>) {
              if (!(f.*target).empty()) opt->capture_default_str();
            } else {
              opt->capture_default_str();
            }
          }
        },
        row.target);
  }
}

}  // namespace

const Config& DefaultConfig() {
  static const Config kDefaults{
      logger::Config{"debug", "/var/log/exporter.log", "10MB", 168 * utils::kHour},
      "127.0.0.1",
      8080,
      "/metrics",
      false,
  };
  return kDefaults;
}

utils::Result<> Settle(const Flags& flags, Config& cfg) {
  for (const auto& row : kFlags) {
    std::visit(
        [&](auto target) {
          if constexpr (requires { target.given; }) {
            if (const auto& given = flags.*target.given) cfg.*target.field = *given;
          }
        },
        row.target);
  }
  if (cfg.ScrapeTimeoutOffset < 0)
    return utils::Fail(fmt::format("scrape_timeout_offset must not be negative, not {}",
                                   utils::FormatDuration(cfg.ScrapeTimeoutOffset)));
  if (cfg.FetchConcurrency < 1 || cfg.FetchConcurrency > kMaxFetchConcurrency)
    return utils::Fail(fmt::format("fetch_concurrency must be from 1 to {}, not {}",
                                   kMaxFetchConcurrency, cfg.FetchConcurrency));
  for (auto [name, value] : {std::pair{"header_timeout", cfg.HeaderTimeout},
                              std::pair{"idle_timeout", cfg.IdleTimeout},
                              std::pair{"write_timeout", cfg.WriteTimeout}})
    if (value <= 0)
      return utils::Fail(
          fmt::format("{} must be longer than 0, not {}", name, utils::FormatDuration(value)));
  if (cfg.MaxConnections < 1 || cfg.MaxConnections > kMaxConnectionsLimit)
    return utils::Fail(fmt::format("max_connections must be from 1 to {}, not {}",
                                   kMaxConnectionsLimit, cfg.MaxConnections));
  return {};
}

CommandLine ReadCommandLine(int argc, char** argv) {
  CommandLine c;
  if (argc > 0 && argv[0] != nullptr) {
    std::string path = argv[0];
    auto slash = path.find_last_of('/');
    c.Program = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  c.Args.assign(argv + std::min(argc, 1), argv + argc);
  return c;
}

ParsedFlags ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  ParsedFlags out;
  CLI::App app{"Prometheus exporter for uWSGI stats servers", program};
  Declare(app, out.flags);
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
    if (!reason.empty() && reason.back() == '\n') reason.pop_back();
    out.exitStatus = 1;
    out.text = program + ": error: " + reason + ", try --help\n";
  }
  return out;
}

namespace {

std::vector<config::Key> ConfigKeys(Config& c) {
  auto& log = c.Logging;
  return {
      {"log",
       {},
       {
           {"level", &log.Level, {}, {}},
           {"log_path", &log.LogPath, {}, {}},
           {"max_size", &log.MaxSize, {}, {}},
           {"max_age", config::DurationOf{&log.MaxAge}, {}, {}},
       },
       "logger.Config"},
      {"address", &c.Address, {}, {}},
      {"port", &c.Port, {}, {}},
      {"metricsPath", &c.MetricsPath, {}, {}},
      {"extended_metrics", &c.ExtendedMetrics, {}, {}},
      {"scrape_timeout_offset",
       config::DurationOf{&c.ScrapeTimeoutOffset, /*unitRequired=*/true},
       {},
       {}},
      {"fetch_concurrency", &c.FetchConcurrency, {}, {}},
      {"header_timeout", config::DurationOf{&c.HeaderTimeout, /*unitRequired=*/true}, {}, {}},
      {"idle_timeout", config::DurationOf{&c.IdleTimeout, /*unitRequired=*/true}, {}, {}},
      {"write_timeout", config::DurationOf{&c.WriteTimeout, /*unitRequired=*/true}, {}, {}},
      {"max_connections", &c.MaxConnections, {}, {}},
      {"web_config_file", &c.WebConfigFile, {}, {}},
  };
}

std::vector<config::Key> SettingsKeys(config::Settings& s) {
  return {
      {"scrape_uri", &s.ScrapeUri, {}, {}},
      {"insecure", &s.Insecure, {}, {}},
  };
}

}  // namespace

std::vector<config::Key> SocketKeys(config::TextMap& sockets, config::TextMap& socketTypes) {
  return {
      {"sockets", &sockets, {}, {}},
      {"socket_types", &socketTypes, {}, {}},
  };
}

utils::Result<> DecodeConfig(const std::string& content, Config& cfg) {
  auto root = config::LoadYaml(content);
  if (!root) return std::unexpected(root.error());
  return config::Decode(*root, ConfigKeys(cfg), "exporter.Config");
}

utils::Result<> DecodeSettings(const std::string& content, config::Settings& s,
                               bool requireDocument) {
  auto root = config::LoadYaml(content);
  if (!root) return std::unexpected(root.error());
  if (requireDocument && !root->IsDefined()) return utils::Fail("EOF");
  return config::Decode(*root, SettingsKeys(s), "config.Settings");
}

}  // namespace exporter
