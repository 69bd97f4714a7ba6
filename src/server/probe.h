#pragma once
// GET /probe?domain=NAME: the exposition of one configured uWSGI domain, so
// that each instance can be scraped as a target of its own. Only configured
// names are accepted, so no request can make the exporter connect anywhere
// it was not told to.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "prom/metric.h"
#include "prom/registry.h"
#include "server/http.h"

namespace server {

class Server;

// The targets a probe may read: the configured uWSGI domains.
struct Targets {
  std::function<bool(const std::string& name)> has;
  // The series of that target alone (a name has accepts); false when the
  // target could not be read. May be called concurrently.
  std::function<bool(prom::MetricSink& sink, const std::string& name)> collect;
  // The names at this moment.
  std::function<std::vector<std::string>()> names;
};

class ProbeHandler final : public BlockingHandler {
 public:
  ProbeHandler(Server& server, Targets targets) : server_(server), targets_(std::move(targets)) {}

  // The domain: 400 when it is missing, given twice or the query is
  // malformed, 404 when no such domain is configured; then the metrics
  // path's middleware (the rate limiter's bucket is shared). Serve answers 503 when
  // the domain's stats server cannot be read, so the target's up says so.
  bool Admit(ResponseWriter& w, const HttpRequest& r) override;
  void Serve(ResponseWriter& w, const HttpRequest& r) override;

 private:
  // The requested domain, or nothing with the refusal written into w.
  // With known, the name is taken as configured (it was checked already).
  std::optional<std::string> domain(ResponseWriter& w, const HttpRequest& r,
                                    bool known = false) const;

  Server& server_;
  Targets targets_;
};

// GET /targets: every domain as a target of Prometheus's HTTP service
// discovery, scraped through /probe on the host and port the request was
// sent to.
class TargetsHandler final : public BlockingHandler {
 public:
  // host: the listener's address and port, for a request whose Host lacks
  // them; tls: the targets are https.
  TargetsHandler(Targets targets, std::string host, bool tls)
      : targets_(std::move(targets)), host_(std::move(host)), tls_(tls) {}
  bool Admit(ResponseWriter&, const HttpRequest&) override { return true; }
  void Serve(ResponseWriter& w, const HttpRequest& r) override;

 private:
  Targets targets_;
  std::string host_;
  bool tls_;
};

// GET /exporter/metrics: the exporter's own metrics (build, process) without
// any domain's, behind the metrics path's middleware.
class OwnMetricsHandler final : public BlockingHandler {
 public:
  OwnMetricsHandler(Server& server, std::shared_ptr<prom::Registry> registry)
      : server_(server), registry_(std::move(registry)) {}
  bool Admit(ResponseWriter& w, const HttpRequest& r) override;
  void Serve(ResponseWriter& w, const HttpRequest& r) override;

 private:
  Server& server_;
  std::shared_ptr<prom::Registry> registry_;
};

}  // namespace server
