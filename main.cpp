// velkor: a Prometheus exporter for uWSGI stats servers.
#include <cstdio>

#include "config/config.h"
#include "exporter/config.h"
#include "exporter/run.h"
#include "metrics/startup.h"
#include "server/ratelimit_middleware.h"
#include "utils/flags.h"

#ifndef VELKOR_VERSION
#define VELKOR_VERSION ""
#endif

int main(int argc, char** argv) {
  utils::SetArguments(argc, argv);
  // Start-up steps, in their fixed order: the order of the flags in the usage.
  config::DeclareFlags();
  exporter::StartUp();
  metrics::StartUp();
  server::DeclareFlags();

  auto result = exporter::Run("velkor", VELKOR_VERSION);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().What().c_str());
    return 1;
  }
  return 0;
}
