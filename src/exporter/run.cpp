#include "exporter/run.h"

#include <thread>

#include "logger/init.h"
#include "logger/log.h"
#include "metrics/startup.h"
#include "server/server.h"

namespace exporter {

utils::Result<> Run(const std::string& name, const std::string& version, CommandLine args) {
  logger::InitDefaultLog();
  auto& log = logger::Log();
  auto s = server::NewServer(name, version, std::move(args));
  s->PrintVersion();
  if (auto ok = s->SetUp(); !ok) {
    log.Errorf("SetUp error: {}", ok.error().What());
    return ok;
  }
  if (s->Options.ExtendedMetrics || s->CommonConfig.ExtendedMetrics)
    metrics::EnableExtendedMetrics(s->Version);
  metrics::SetFetchConcurrency(static_cast<std::size_t>(s->CommonConfig.FetchConcurrency));
  std::jthread serving([&s] {
    if (auto ok = s->Run(); !ok) {
      logger::Log().Errorf("Run error: {}", ok.error().What());
      s->Error = ok.error();
    }
    s->Exit();
  });
  s->ExitSignal.Wait();
  s->Stop();
  serving.join();  // the stop has ended its listen loop
  log.Info("Exit exporter server completed");
  auto error = s->Error;
  if (s->StopTimedOut()) {
    // A request the deadline cut off still waits on a stats server (up to its
    // fetch limit) on the blocking pool, inside this Server. The process ends
    // right after this returns, and that ends the request; destroying the
    // Server would wait for it instead. So the Server is kept.
    static auto* kept = new std::shared_ptr<server::Server>;
    *kept = std::move(s);
  }
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace exporter
