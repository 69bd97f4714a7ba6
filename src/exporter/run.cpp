#include "exporter/run.h"

#include <thread>

#include "logger/init.h"
#include "logger/log.h"
#include "server/server.h"

namespace exporter {

utils::Result<> Run(const std::string& name, const std::string& version) {
  logger::InitDefaultLog();
  auto& log = logger::Log();
  auto s = server::NewServer(name, version);
  s->PrintVersion();
  if (auto ok = s->SetUp(); !ok) {
    log.Errorf("SetUp error: {}", ok.error().What());
    return ok;
  }
  // The entry point does not wait for the serving task: the process ends
  // when Run returns, so the task is left to end with it.
  std::thread([s] {
    if (auto ok = s->Run(); !ok) {
      logger::Log().Errorf("Run error: {}", ok.error().What());
      s->Error = ok.error();
    }
    s->Exit();
  }).detach();
  s->ExitSignal.Wait();
  s->Stop();
  log.Info("Exit exporter server completed");
  if (s->Error) return std::unexpected(*s->Error);
  return {};
}

}  // namespace exporter
