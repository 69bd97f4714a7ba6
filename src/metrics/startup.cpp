/*
 * Sets up the uWSGI collection for the process. StartUp loads and logs the socket configuration,
 * builds the one UwsgiCollector and registers it both as a collector and as the source of targets.
 * The collector lives in a never-freed shared_ptr that EnableExtendedMetrics and
 * SetFetchConcurrency dereference, so both must run after StartUp.
 */
#include "metrics/startup.h"

#include <cstdlib>

#include "exporter/registry.h"
#include "metrics/collector.h"
#include "metrics/process.h"
#include "metrics/socket_config.h"

namespace metrics {

logger::Logger& CollectionLog() {
  // Standard error, plain text with time. Never torn down, like every
  // process-wide object: a collection cut off by the stop may outlive main.
  static auto* log = new logger::Logger;
  return *log;
}

namespace {

std::shared_ptr<UwsgiCollector>& Collector() {
  // Holds no collector until StartUp assigns one.
  static auto* collector = new std::shared_ptr<UwsgiCollector>;  // never torn down
  return *collector;
}

}  // namespace

void EnableExtendedMetrics(const std::string& version) {
  Collector()->EnableExtended();
  exporter::Register({std::make_shared<ProcessCollector>(version, VELKOR_REVISION)});
}

void SetFetchConcurrency(std::size_t n) { Collector()->SetFetchConcurrency(n); }

void StartUp() {
  auto& log = CollectionLog();
  log.SetLevel(logger::Level::Debug);

  // LoadConfigFromFile resets this on a parse failure and leaves it untouched when a file cannot
  // be read, so after a successful load it holds that file's content only.
  Config& config = SocketConfig();
  bool loaded = false;
  for (const auto& path : kSearchList) {
    if (LoadConfigFromFile(path, config)) {
      log.Infof("Loaded config from: {}", path);
      loaded = true;
      break;
    }
  }
  if (!loaded) {
    log.Error("Failed to load config from any location");
    std::exit(1);
  }
  if (config.Sockets.empty()) {
    log.Warn("No uWSGI sockets configured");
  } else {
    log.Infof("Loaded {} uWSGI socket configurations", config.Sockets.size());
    for (const auto& [domain, address] : config.Sockets) {
      auto it = config.SocketTypes.find(domain);
      std::string type = it != config.SocketTypes.end() && !it->second.empty()
                             ? it->second
                             : (address.find(':') != std::string::npos ? "tcp" : "unix");
      log.Debugf("Socket config - Domain: {}, Path: {}, Type: {}", domain, address, type);
    }
  }
  // Built from the final configuration and logger, then shared by both registrations below.
  Collector() = NewUwsgiCollector(log, config);
  exporter::Register({Collector()});
  exporter::RegisterTargets(Collector());
  log.Info("uWSGI collector registered successfully");
}

}  // namespace metrics
