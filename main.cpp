// velkor: a Prometheus exporter for uWSGI stats servers.
#include <cstdio>
#include <string_view>

#include "exporter/config.h"
#include "exporter/run.h"
#include "metrics/startup.h"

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

}  // namespace

int main(int argc, char** argv) {
  // Before any start-up step, so that it answers on a machine with no
  // configuration yet.
  for (int i = 1; i < argc; ++i) {
    if (VersionAsked(argv[i])) {
      std::printf("velkor %s (commit %s, built %s)\n", VELKOR_VERSION, VELKOR_REVISION,
                  VELKOR_BUILD_DATE);
      return 0;
    }
  }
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
