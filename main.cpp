// velkor: a Prometheus exporter for uWSGI stats servers.
#include <cstdio>

#include "exporter/config.h"
#include "exporter/run.h"
#include "metrics/startup.h"

#ifndef VELKOR_VERSION
#define VELKOR_VERSION ""
#endif

int main(int argc, char** argv) {
  // Start-up steps, in their fixed order. The flags are declared in one
  // table (exporter/options.cpp) and parsed once, in SetUp.
  exporter::StartUp();  // the process-wide collector Registry
  metrics::StartUp();   // the socket configuration (or exit 1) and the UwsgiCollector

  auto result = exporter::Run("velkor", VELKOR_VERSION, exporter::ReadCommandLine(argc, argv));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().What().c_str());
    return 1;
  }
  return 0;
}
