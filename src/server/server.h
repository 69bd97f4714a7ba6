#pragma once
// The HTTP side of the running process: the routes, the metrics path and its
// middleware, and the front door's options. main puts it together (set-up in
// a fixed order) and runs it.
//
// Thread safety: every field is written by main before serving starts and
// only read afterwards.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/config.h"
#include "prom/handler.h"
#include "prom/registry.h"
#include "server/http.h"
#include "server/http_server.h"
#include "server/probe.h"
#include "server/request.h"
#include "utils/error.h"

namespace server {

class Server final : public BlockingHandler {
 public:
  Server(std::string name, std::string version);

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;  // the settled options: log, address, port, path, ...
  std::shared_ptr<prom::Registry> promReg;
  std::vector<HandlerFunc> handlers;
  exporter::Config ExporterConfig;  // the scrape settings (scrape_uri, insecure): recorded only
  std::unique_ptr<HttpServer> server;
  HttpOptions Front;  // time-outs, connection cap, TLS, auth, headers

  void PrintVersion();
  const std::string& getName() const { return Name; }

  // The metrics path (ServeHTTP runs both): the middleware chain on the I/O
  // thread, then the exposition on the blocking pool.
  bool Admit(ResponseWriter& w, const HttpRequest& r) override;
  void Serve(ResponseWriter& w, const HttpRequest& r) override;
  void Use(std::initializer_list<HandlerFunc> fs);
  Request createRequest(ResponseWriter& w, const HttpRequest& r);
  void healthzHandler(ResponseWriter& w, const HttpRequest& r);

  // Set-up steps, in this order, each on CommonConfig.
  // The front door's options, the web configuration file read and its
  // certificate loaded.
  [[nodiscard]] utils::Result<> setupFront();
  [[nodiscard]] utils::Result<> setupLog();
  // The routes (/probe and /targets when targets are given,
  // /exporter/metrics for the own registry when given) and the HTTP server,
  // not yet listening.
  [[nodiscard]] utils::Result<> setupHttpServer(std::optional<Targets> targets,
                                                std::shared_ptr<prom::Registry> own = nullptr);
};

std::shared_ptr<Server> NewServer(std::string name, std::string version);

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
