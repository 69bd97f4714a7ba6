#pragma once
// GET /probe?domain=NAME: the exposition of one configured uWSGI domain, so
// that each instance can be scraped as a target of its own. Only configured
// names are accepted, so no request can make the exporter connect anywhere
// it was not told to.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "prom/metric.h"
#include "server/http.h"

namespace server {

class Server;

// The targets a probe may read: the configured uWSGI domains.
struct Targets {
  std::function<bool(const std::string& name)> has;
  // The series of that target alone (a name has accepts); false when the
  // target could not be read. May be called concurrently.
  std::function<bool(prom::MetricSink& sink, const std::string& name)> collect;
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
  std::optional<std::string> domain(ResponseWriter& w, const HttpRequest& r) const;

  Server& server_;
  Targets targets_;
};

}  // namespace server
