// velkor: a Prometheus exporter for uWSGI stats servers.
//
// The program is put together here, in one place and in its fixed order:
// the options (flags over the --config file over the defaults), the socket
// configuration, the collector, the registry, the routes and the HTTP
// server; then the io_context runs until a signal stops it. Nothing below
// reaches for a global to find another part, and nothing below ends the
// process: every failure comes back here.
#include <malloc.h>

#include <boost/asio/signal_set.hpp>
#include <fmt/ranges.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "exporter/config.h"
#include "logger/init.h"
#include "logger/log.h"
#include "metrics/collector.h"
#include "metrics/process.h"
#include "metrics/socket_config.h"
#include "server/server.h"

#ifndef VELKOR_VERSION
#define VELKOR_VERSION ""
#endif
#ifndef VELKOR_REVISION
#define VELKOR_REVISION "unknown"
#endif
#ifndef VELKOR_BUILD_DATE
#define VELKOR_BUILD_DATE "unknown"
#endif

namespace {

constexpr const char* kName = "velkor";

// --version, also written with a true value as any flag may be
// (--version=true); --version=false is an ordinary start.
bool VersionAsked(std::string_view arg) {
  if (arg == "--version") return true;
  if (!arg.starts_with("--version=")) return false;
  auto value = arg.substr(std::string_view("--version=").size());
  for (std::string_view yes : {"true", "1", "yes", "on", "enable"})
    if (value == yes) return true;
  return false;
}

// "interrupt", "terminated", or the system's description.
const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return ::strsignal(signo);
  }
}

logger::Level LevelOf(const std::string& name) {
  if (name == "info") return logger::Level::Info;
  if (name == "warn") return logger::Level::Warning;
  if (name == "error") return logger::Level::Error;
  return logger::Level::Debug;
}

// The rules of app_metric_mappings in the --config file (none unless
// app_metrics is on, or when the file could not be read as YAML: that is
// said already).
utils::Result<metrics::AppMetricMappings> AppMetricMappingsOf(const exporter::Options& o) {
  if (!o.settled.AppMetrics || !o.file.Content || !o.decoded) return metrics::AppMetricMappings{};
  return metrics::AppMetricMappings::FromYaml(*o.file.Content);
}

// The whole life of the process; its exit status.
int Run(const exporter::CommandLine& args) {
  // Everything the start reads, read before anything is said: the settled
  // options are at hand for every part below, and what reading them found is
  // reported where the start-up order has it.
  const exporter::Options options = exporter::ReadOptions(args);
  const exporter::Config& settled = options.settled;
  bool usable = options.parsed.exitStatus < 0 && options.usable.has_value();

  // The collection's own logger (standard error, plain text with time, from
  // collection_log_level on: debug unless set) and its socket configuration:
  // the first lines of every start.
  logger::Logger collectionLog;
  collectionLog.SetLevel(usable ? LevelOf(settled.CollectionLogLevel) : logger::Level::Debug);
  auto sockets = metrics::LoadSocketConfig(collectionLog);
  if (!sockets) return 1;  // said on the collection's logger
  const std::string socketPath = sockets->Path;
  std::vector<std::shared_ptr<prom::Collector>> collectors;
  std::shared_ptr<metrics::UwsgiCollector> uwsgi;
  // The rules that name the instances' own metrics, from the --config file.
  auto mappings = AppMetricMappingsOf(options);
  if (usable) {  // otherwise the start ends below, before anything is collected
    uwsgi = metrics::NewUwsgiCollector(
        collectionLog, std::move(*sockets),
        {static_cast<std::size_t>(settled.FetchConcurrency), settled.ExtendedMetrics,
         static_cast<std::size_t>(settled.MaxSeriesPerDomain), settled.AppMetrics,
         mappings ? *mappings : metrics::AppMetricMappings{}});
    collectors.push_back(uwsgi);
    (void)uwsgi->Sockets();  // the first look of the discovery patterns, said now
  }
  collectionLog.Info("uWSGI collector registered successfully");

  logger::InitDefaultLog();
  auto& log = logger::Log();
  auto s = server::NewServer(kName, VELKOR_VERSION);
  s->PrintVersion();
  if (options.parsed.exitStatus >= 0) {  // the usage, or why the command line is refused
    std::fputs(options.parsed.text.c_str(), stderr);
    return options.parsed.exitStatus;
  }
  exporter::ReportConfig(options);
  // Socket keys in a --config file other than the one the sockets came from
  // are not read: say so, rather than let them look in effect.
  if (options.file.Content && !socketPath.empty()) {
    auto keys = exporter::SocketKeysIn(*options.file.Content);
    std::error_code ec;
    if (!keys.empty() && !std::filesystem::equivalent(options.file.Path, socketPath, ec))
      log.Warnf("{0} holds {1}, which are read only from the first usable file of the search "
                "list, here {2}: those of {0} are not used",
                options.file.Path, fmt::format("{}", fmt::join(keys, ", ")), socketPath);
  }
  s->CommonConfig = settled;
  // A failed step is logged by the set-up and again as the start's outcome.
  auto setUpFailed = [&](const utils::Error& e) {
    log.Errorf("SetUp error: {}", e.What());
    log.Errorf("SetUp error: {}", e.What());
    std::fprintf(stderr, "%s\n", e.What().c_str());
    return 1;
  };
  if (!options.usable) return setUpFailed(options.usable.error());
  if (!mappings) return setUpFailed(mappings.error());
  if (auto ok = s->setupFront(); !ok) return setUpFailed(ok.error());
  if (auto ok = s->setupLog(); !ok) return setUpFailed(ok.error());
  // The registry checks each collector's descriptors as it takes it. The
  // operator signals bring the exporter's own process metrics and build.
  if (settled.ExtendedMetrics)
    collectors.push_back(std::make_shared<metrics::ProcessCollector>(s->Version, VELKOR_REVISION));
  for (const auto& c : collectors)
    if (auto ok = s->promReg->Register(c); !ok)
      return setUpFailed(utils::Error::Wrap("registering a collector: ", ok.error()));
  // The exporter's own metrics alone, for a set-up that scrapes each domain
  // through /probe and must not get every domain again.
  auto own = std::make_shared<prom::Registry>();
  for (std::size_t i = 1; i < collectors.size(); ++i) (void)own->Register(collectors[i]);
  server::Targets targets{[uwsgi](const std::string& name) { return uwsgi->HasTarget(name); },
                          [uwsgi](prom::MetricSink& sink, const std::string& name) {
                            return uwsgi->CollectTarget(sink, name);
                          },
                          [uwsgi] {
                            std::vector<std::string> names;
                            for (const auto& [name, address] : uwsgi->Sockets())
                              names.push_back(name);
                            return names;
                          }};
  if (auto ok = s->setupHttpServer(std::move(targets), own); !ok) return setUpFailed(ok.error());
  if (auto ok = exporter::Unpack(options.file, s->ExporterConfig); !ok) {
    log.Error("Failed to unpack config: " + ok.error().What());
    log.Info("Use default config");
  }
  exporter::ApplyFlags(s->ExporterConfig, settled);

  // Serving: the io_context runs on this thread (and the server's other I/O
  // thread) until the stop has ended.
  server::HttpServer& http = *s->server;
  std::optional<utils::Error> error;
  std::once_flag stopping;
  auto stop = [&] {
    std::call_once(stopping, [&] {
      log.Info("Stopping Server");
      logger::LogOutput("Shutting down server...");
      http.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1),
                    [&log](auto outcome) {
                      if (outcome == server::HttpServer::ShutdownOutcome::TimedOut)
                        log.Warn("Server shutdown timed out");
                      else
                        log.Info("Server gracefully stopped");
                    });
    });
  };
  // Until this subscription SIGINT and SIGTERM keep their default action.
  boost::asio::signal_set signals(http.Context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signo) {
    if (ec) return;
    // Clearing the set restores the default action; ignoring replaces it, so
    // a second signal neither ends the stop early nor waits unread.
    boost::system::error_code ignored;
    signals.clear(ignored);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    log.Infof("service received signal: {}", SignalName(signo));
    stop();
  });
  // SIGHUP reads the socket configuration again (sockets, socket_types,
  // discover) and the collection's log level; it never ends the process.
  boost::asio::signal_set reloads(http.Context(), SIGHUP);
  std::function<void()> watchReloads = [&] {
    reloads.async_wait([&](const boost::system::error_code& ec, int) {
      if (ec) return;
      if (auto found = metrics::FindSocketConfig(collectionLog); !found) {
        collectionLog.Errorf("Failed to reload the socket configuration, the previous one stays: {}",
                             found.error().What());
      } else {
        collectionLog.Infof(
            "Reloaded the socket configuration from {}: {} socket(s) and {} discovery pattern(s)",
            found->Path, found->Sockets.size(), found->Discover.size());
        uwsgi->Reload(std::move(*found));
        (void)uwsgi->Sockets();
      }
      if (auto again = exporter::ReadOptions(args); again.usable) {
        collectionLog.SetLevel(LevelOf(again.settled.CollectionLogLevel));
        if (auto rules = AppMetricMappingsOf(again); !rules)
          collectionLog.Errorf("Failed to reload app_metric_mappings, the previous rules stay: {}",
                               rules.error().What());
        else if (settled.AppMetrics)
          uwsgi->ReloadMappings(std::move(*rules));
      }
      watchReloads();
    });
  };
  watchReloads();
  log.Infof("{} sucessfully setup. SetUp running.", kName);  // the spelling is kept on purpose
  log.Infof("Runing  {}", kName);  // spelling and two blanks kept on purpose
  if (auto ok = http.Listen(); !ok) {
    log.Errorf("ListenAndServe Error: {}\n", ok.error().What());  // line break kept on purpose
    log.Errorf("Run error: {}", ok.error().What());
    error = ok.error();
    stop();
  }
  http.Run();
  log.Info("Exit exporter server completed");
  if (error) {
    std::fprintf(stderr, "%s\n", error->What().c_str());
    return 1;
  }
  // Leaving joins what the stop cut off: a read still running ends within
  // its own time limit.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks of a MiB and more (a large stats document, its parse) are mapped
  // for themselves and unmapped when freed, and a thread's heap gives back
  // what it holds free past 2 MiB. Left to itself, malloc raises both
  // thresholds after the first large block, and each thread then keeps tens
  // of MiB after one unusual document.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
  // Before anything else, so that it answers on a machine with no
  // configuration yet.
  for (int i = 1; i < argc; ++i) {
    if (VersionAsked(argv[i])) {
      std::printf("velkor %s (commit %s, built %s)\n", VELKOR_VERSION, VELKOR_REVISION,
                  VELKOR_BUILD_DATE);
      return 0;
    }
  }
  return Run(exporter::ReadCommandLine(argc, argv));
}
