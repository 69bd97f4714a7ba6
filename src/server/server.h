#pragma once
// The central record of the running process and its lifecycle: set-up,
// serving, exit and the graceful stop.
//
// Thread safety: every field is written by the main thread before serving
// starts, except Error and signals (written by the serving task, which the
// main thread joins before it reads them) and the once-only guard. Exit may be
// called from any thread.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "exporter/config.h"
#include "prom/handler.h"
#include "prom/registry.h"
#include "server/exit_event.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/request.h"
#include "utils/error.h"
#include "utils/signal.h"

namespace server {

class Server final : public BlockingHandler {
 public:
  Server(std::string name, std::string version, exporter::CommandLine args = {});

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;  // the exporter's own settings: log, address, port, path
  std::shared_ptr<prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  ExitEvent ExitSignal;
  std::optional<utils::Error> Error;
  std::once_flag callback;
  config::Settings ExporterConfig;  // despite the name, the scrape settings (scrape_uri, insecure)
  std::unique_ptr<HttpServer> server;
  utils::SignalWatch signals;       // declared after server: ends before its io_context
  exporter::CommandLine Arguments;  // what parse reads
  exporter::Flags Options;          // what parse found
  exporter::ConfigFile File;        // the file named by --config, as loadConfig read it
  HttpOptions Front;                // time-outs, connection cap, TLS, auth, headers

  void PrintVersion();
  [[nodiscard]] utils::Result<> SetUp();
  [[nodiscard]] utils::Result<> Run();
  void Exit();
  void Stop();
  // After Stop: requests were still running when its deadline passed.
  bool StopTimedOut() const { return stopTimedOut_; }
  const std::string& getName() const { return Name; }

  // The metrics path (ServeHTTP runs both): the middleware chain on the I/O
  // thread, then the exposition on the blocking pool.
  bool Admit(ResponseWriter& w, const HttpRequest& r) override;
  void Serve(ResponseWriter& w, const HttpRequest& r) override;
  void Use(std::initializer_list<HandlerFunc> fs);
  Request createRequest(ResponseWriter& w, const HttpRequest& r);
  void healthzHandler(ResponseWriter& w, const HttpRequest& r);

  // Steps of SetUp, callable on their own.
  void parse();
  void loadConfig();
  [[nodiscard]] utils::Result<> setupLog();
  // The front door's options from the settled configuration, the web
  // configuration file read and its certificate loaded.
  [[nodiscard]] utils::Result<> setupFront();
  [[nodiscard]] utils::Result<> setupHttpServer();

 private:
  bool stopTimedOut_ = false;
};

std::shared_ptr<Server> NewServer(std::string name, std::string version,
                                  exporter::CommandLine args = {});

// Why a metrics path cannot be a plain route, or nothing when it can.
std::optional<std::string> InvalidMetricsPath(const std::string& path);

std::string JsonString(std::string_view s);

// What a scrape asks for: the deadline of its X-Prometheus-Scrape-Timeout-
// Seconds, counted from the request's arrival, less the offset when the
// time-out is longer; no deadline without the header or with a value that is
// not a positive number of seconds.
prom::Scrape ScrapeOf(const HttpRequest& r, utils::Duration offset);

// Puts an exposition answer into w.
void WriteAnswer(ResponseWriter& w, prom::Answer a);

}  // namespace server
